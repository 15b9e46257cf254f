// Property access by OPOS property index: every number and string property
// read, every refused write with its line, and the writable ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "interfaces/opos.h"
#include "tests/unit/fake_co.h"
#include "tests/unit/methods_support.h"

namespace {

using methods_test::MethodsTest;
using methods_test::OwnedBstr;
using methods_test::TakeBstr;
using SO = CMintVaultSO;

struct NumberRow {
    std::int32_t index;
    const char* name;
    std::int32_t initial;                   // on a new service object
    void (*store)(SO& so, std::int32_t v);  // writes the value behind the index directly
    const char* refusal;                    // null: writable
};

const NumberRow kNumbers[] = {
    {1, "PIDX_Claimed", 0, [](SO& so, std::int32_t v) { so.Claimed = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_Claimed should be set by calling ClaimDevice method"},
    {2, "PIDX_DataEventEnabled", 0, [](SO&, std::int32_t v) { SO::DataEventEnabled = v; }, nullptr},
    {3, "PIDX_DeviceEnabled", 0, [](SO& so, std::int32_t v) { so.DeviceEnabled = v; }, nullptr},
    {4, "PIDX_FreezeEvents", 0, [](SO& so, std::int32_t v) { so.FreezeEvents = v; }, nullptr},
    {5, "PIDX_OutputID", 0, [](SO& so, std::int32_t v) { so.OutputID = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_OutputID - Not writable property"},
    {6, "PIDX_ResultCode", 101, [](SO& so, std::int32_t v) { so.ResultCode = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_ResultCode - Not writable property"},
    {7, "PIDX_ResultCodeExtended", 0, [](SO& so, std::int32_t v) { so.ResultCodeExtended = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_ResultCodeExtended - Not writable property"},
    {8, "PIDX_ServiceObjectVersion", 1006007, [](SO& so, std::int32_t v) { so.ServiceObjectVersion = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_ServiceObjectVersion - Not writable property"},
    {9, "PIDX_State", 1, [](SO&, std::int32_t v) { SO::State = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_State - Not writable property"},
    {10, "PIDX_AutoDisable", 0, [](SO& so, std::int32_t v) { so.AutoDisable = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_AutoDisable - not supported"},
    {11, "PIDX_BinaryConversion", 0, [](SO& so, std::int32_t v) { so.BinaryConversion = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_BinaryConversion - not supported"},
    {12, "PIDX_DataCount", 0, [](SO&, std::int32_t v) { SO::DataCount = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_DataCount - not writable property"},
    {13, "PIDX_PowerNotify", 0, [](SO& so, std::int32_t v) { so.PowerNotify = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_PowerNotify - Not writable property"},
    {14, "PIDX_PowerState", 2000, [](SO& so, std::int32_t v) { so.PowerState = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_PowerState - Not writable property"},
    {501, "PIDX_CapPowerReporting", 0, [](SO& so, std::int32_t v) { so.CapPowerReporting = v; },
     "CMintVaultSO::SetPropertyNumber - PIDX_CapPowerReporting - not supported"},
    {13001, "PIDXChan_AsyncMode", 0, [](SO& so, std::int32_t v) { so.AsyncMode = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_AsyncMode - Not writable property"},
    {13002, "PIDXChan_AsyncResultCode", 0, [](SO& so, std::int32_t v) { so.AsyncResultCode = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_AsyncResultCode - Not writable property"},
    {13003, "PIDXChan_AsyncResultCodeExtended", 0, [](SO& so, std::int32_t v) { so.AsyncResultCodeExtended = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_AsyncResultCodeExtended - Not writable property"},
    {13004, "PIDXChan_CurrentExit", 1, [](SO& so, std::int32_t v) { so.CurrentExit = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CurrentExit - Not writable property"},
    {13005, "PIDXChan_DeviceExits", 1, [](SO& so, std::int32_t v) { so.DeviceExits = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DeviceExits - Not writable property"},
    {13006, "PIDXChan_DeviceStatus", 0, [](SO&, std::int32_t v) { SO::DeviceStatus = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DeviceStatus - Not writable property"},
    {13007, "PIDXChan_FullStatus", 0, [](SO&, std::int32_t v) { SO::FullStatus = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_FullStatus - Not writable property"},
    {13008, "PIDXChan_DepositAmount", 0, [](SO& so, std::int32_t v) { so.DepositAmount = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DepositAmount - Not writable property"},
    {13009, "PIDXChan_DepositStatus", 2, [](SO& so, std::int32_t v) { so.DepositStatus = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_DepositStatus - Not writable property"},
    {13501, "PIDXChan_CapDiscrepancy", 0, [](SO& so, std::int32_t v) { so.CapDiscrepancy = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapDiscrepancy - Not writable property"},
    {13502, "PIDXChan_CapEmptySensor", 0, [](SO& so, std::int32_t v) { so.CapEmptySensor = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapEmptySensor - Not writable property"},
    {13503, "PIDXChan_CapFullSensor", 0, [](SO& so, std::int32_t v) { so.CapFullSensor = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapFullSensor - Not writable property"},
    {13504, "PIDXChan_CapNearEmptySensor", 1, [](SO& so, std::int32_t v) { so.CapNearEmptySensor = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapNearEmptySensor - Not writable property"},
    {13505, "PIDXChan_CapNearFullSensor", 1, [](SO& so, std::int32_t v) { so.CapNearFullSensor = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapNearFullSensor - Not writable property"},
    {13506, "PIDXChan_CapDeposit", 1, [](SO& so, std::int32_t v) { so.CapDeposit = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapDeposit - Not writable property"},
    {13507, "PIDXChan_CapDepositDataEvent", 1, [](SO& so, std::int32_t v) { so.CapDepositDataEvent = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapDepositDataEvent - Not writable property"},
    {13508, "PIDXChan_CapPauseDeposit", 0, [](SO& so, std::int32_t v) { so.CapPauseDeposit = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapPauseDeposit - Not writable property"},
    {13509, "PIDXChan_CapRepayDeposit", 1, [](SO& so, std::int32_t v) { so.CapRepayDeposit = v; },
     "CMintVaultSO::SetPropertyNumber - PIDXChan_CapRepayDeposit - Not writable property"},
};

struct StringRow {
    std::int32_t index;
    const char* name;
    std::string SO::*field;
    const char* refusal;
};

const StringRow kStrings[] = {
    {1000001, "PIDX_CheckHealthText", &SO::CheckHealthText,
     "CMintVaultSO::SetPropertyString - PIDX_CheckHealthText - Not writable property"},
    {1000002, "PIDX_DeviceDescription", &SO::DeviceDescription,
     "CMintVaultSO::SetPropertyString - PIDX_DeviceDescription - Not writable property"},
    {1000003, "PIDX_DeviceName", &SO::DeviceName,
     "CMintVaultSO::SetPropertyString - PIDX_DeviceName - Not writable property"},
    {1000004, "PIDX_ServiceObjectDescription", &SO::ServiceObjectDescription,
     "CMintVaultSO::SetPropertyString - PIDX_ServiceObjectDescription - Not writable property"},
    {1013001, "PIDXChan_CurrencyCashList", &SO::CurrencyCashList,
     "CMintVaultSO::SetPropertyString - PIDXChan_CurrencyCashList - Not writable property"},
    {1013002, "PIDXChan_CurrencyCode", &SO::CurrencyCode,
     "CMintVaultSO::SetPropertyString - PIDXChan_CurrencyCode - Not writable property"},
    {1013003, "PIDXChan_CurrencyCodeList", &SO::CurrencyCodeList,
     "CMintVaultSO::SetPropertyString - PIDXChan_CurrencyCodeList - Not writable property"},
    {1013004, "PIDXChan_ExitCashList", &SO::ExitCashList,
     "CMintVaultSO::SetPropertyString - PIDXChan_ExitCashList - Not writable property"},
    {1013005, "PIDXChan_DepositCashList", &SO::DepositCashList,
     "CMintVaultSO::SetPropertyString - PIDXChan_DepositCashList - Not writable property"},
    {1013006, "PIDXChan_DepositCodeList", &SO::DepositCodeList,
     "CMintVaultSO::SetPropertyString - PIDXChan_DepositCodeList - Not writable property"},
    {1013007, "PIDXChan_DepositCounts", &SO::DepositCounts,
     "CMintVaultSO::SetPropertyString - PIDXChan_DepositCounts - Not writable property"},
};

const char kStringDefaultRefusal[] = "CMintVaultSO::SetPropertyString - Default interpreted as an illegal setting";

std::string N(std::int32_t value) { return std::to_string(value); }

// ---- reads ------------------------------------------------------------------------

TEST_F(MethodsTest, EveryNumberPropertyReadsItsInitialValueOnANewServiceObject) {
    for (const auto& row : kNumbers) {
        SCOPED_TRACE(row.name);
        Mark();
        EXPECT_EQ(so_->GetPropertyNumber(row.index), row.initial);
        const std::vector<std::string> expected = {
            "=> CMintVaultSO::GetPropertyNumber(" + N(row.index) + "): " + row.name,
            "== CMintVaultSO::GetPropertyNumber - nReturn = " + N(row.initial)};
        EXPECT_EQ(NewLines(), expected);
    }
    // Reads never touch the result of the last method.
    EXPECT_EQ(so_->ResultCode, 101);
}

TEST_F(MethodsTest, EveryNumberPropertyReadsItsOwnValue) {
    // A distinct value behind every index shows that each reads its own field.
    std::int32_t value = 7001;
    for (const auto& row : kNumbers) row.store(*so_, value++);
    value = 7001;
    for (const auto& row : kNumbers) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(so_->GetPropertyNumber(row.index), value++);
    }
    SO::DataEventEnabled = 0;
    SO::State = 1;
    SO::DataCount = 0;
    SO::DeviceStatus = 0;
    SO::FullStatus = 0;
}

TEST_F(MethodsTest, EveryStringPropertyReadsItsOwnText) {
    const std::vector<std::string> initial = {"", "MintVault OPOS CashChanger", "MintVault OPOS CashChanger",
                                              so_->ServiceObjectDescription, "", "", "", "", "", "", ""};
    ASSERT_FALSE(initial[3].empty());
    for (std::size_t i = 0; i < std::size(kStrings); ++i) {
        const auto& row = kStrings[i];
        SCOPED_TRACE(row.name);
        Mark();
        EXPECT_EQ(TakeBstr(so_->GetPropertyString(row.index)), std::wstring(initial[i].begin(), initial[i].end()));
        const std::vector<std::string> expected = {
            "=> CMintVaultSO::GetPropertyString(" + N(row.index) + "): " + row.name,
            "== CMintVaultSO::GetPropertyString - strResult = " + initial[i]};
        EXPECT_EQ(NewLines(), expected);

        so_->*row.field = std::string("text of ") + row.name;
        EXPECT_EQ(TakeBstr(so_->GetPropertyString(row.index)),
                  L"text of " + std::wstring(row.name, row.name + std::char_traits<char>::length(row.name)));
    }
    EXPECT_EQ(so_->ResultCode, 101);
}

TEST_F(MethodsTest, UnknownIndicesReadAsZeroAndError) {
    SetResult(111, 9);
    EXPECT_EQ(so_->GetPropertyNumber(99), 0);
    EXPECT_EQ(TakeBstr(so_->GetPropertyString(99)), L"[Error]");
    EXPECT_EQ(TakeBstr(so_->GetPropertyString(1000005)), L"[Error]");
    EXPECT_EQ(so_->ResultCode, 111);
    EXPECT_EQ(so_->ResultCodeExtended, 9);
    const std::vector<std::string> expected = {
        "=> CMintVaultSO::GetPropertyNumber(99)",
        "!! CMintVaultSO::GetPropertyNumber - default (not handled)",
        "== CMintVaultSO::GetPropertyNumber - nReturn = 0",
        "=> CMintVaultSO::GetPropertyString(99)",
        "!! CMintVaultSO::GetPropertyString - default (not handled)",
        "== CMintVaultSO::GetPropertyString - strResult = [Error]",
        "=> CMintVaultSO::GetPropertyString(1000005)",
        "!! CMintVaultSO::GetPropertyString - default (not handled)",
        "== CMintVaultSO::GetPropertyString - strResult = [Error]"};
    EXPECT_EQ(NewLines(), expected);
}

TEST_F(MethodsTest, ResultCodeReadAfterAFailedMethodIsThatMethodsResult) {
    EXPECT_EQ(so_->GetPropertyNumber(opos::PIDX_ResultCode), 101);  // before any open
    so_->ClaimDevice(0);
    EXPECT_EQ(so_->GetPropertyNumber(opos::PIDX_ResultCode), 101);
    EXPECT_EQ(so_->GetPropertyNumber(opos::PIDX_ResultCodeExtended), 3);
}

// ---- writes ---------------------------------------------------------------------

constexpr SOState kClaimedOrLater[] = {SOStateClaimed, SOStateEnabled, SOStateReceiptMoneyWait, SOStateFixDeposit,
                                       SOStateError};

TEST_F(MethodsTest, EveryReadOnlyNumberPropertyRefusesAWriteAfterTheClaim) {
    for (SOState state : kClaimedOrLater) {
        device_test::ResetClassWideState();
        DriveTo(state);
        for (const auto& row : kNumbers) {
            if (row.refusal == nullptr) continue;
            SCOPED_TRACE(std::string(row.name) + " in " + SO::GetSOStateName(state));
            const std::int32_t before = so_->GetPropertyNumber(row.index);
            Mark();
            // The current value is refused too.
            SetResult(55, 66);
            so_->SetPropertyNumber(row.index, before);
            EXPECT_EQ(so_->ResultCode, 106);
            EXPECT_EQ(so_->ResultCodeExtended, 2);
            const std::vector<std::string> expected = {
                "=> CMintVaultSO::SetPropertyNumber(PropIndex=" + N(row.index) + ", Number=" + N(before) + ")",
                std::string("!! ") + row.refusal};
            EXPECT_EQ(NewLines(), expected);
            if (row.index != opos::PIDX_ResultCode && row.index != opos::PIDX_ResultCodeExtended) {
                so_->SetPropertyNumber(row.index, before + 5);
                EXPECT_EQ(so_->GetPropertyNumber(row.index), before);
            }
        }
        SCOPED_TRACE(SO::GetSOStateName(state));
        Mark();
        SetResult(55, 66);
        so_->SetPropertyNumber(99, 1);
        EXPECT_EQ(so_->ResultCode, 106);
        EXPECT_EQ(so_->ResultCodeExtended, 2);
        const std::vector<std::string> expected = {
            "=> CMintVaultSO::SetPropertyNumber(PropIndex=99, Number=1)",
            "!! CMintVaultSO::SetPropertyNumber - Default interpreted as an illegal setting"};
        EXPECT_EQ(NewLines(), expected);
        EXPECT_EQ(SO::soState.load(), state);
        EXPECT_TRUE(NewCalls().empty());
    }
}

TEST_F(MethodsTest, EveryNumberWriteBeforeTheClaimIsRefusedSilently) {
    for (SOState state : {SOStateClosed, SOStateOpened}) {
        DriveTo(state);
        for (const auto& row : kNumbers) {
            SCOPED_TRACE(std::string(row.name) + " in " + SO::GetSOStateName(state));
            const std::int32_t before = so_->GetPropertyNumber(row.index);
            Mark();
            so_->SetPropertyNumber(row.index, 1);
            EXPECT_EQ(so_->ResultCode, 103);
            EXPECT_EQ(so_->ResultCodeExtended, 3);
            const std::vector<std::string> expected = {
                "=> CMintVaultSO::SetPropertyNumber(PropIndex=" + N(row.index) + ", Number=1)"};
            EXPECT_EQ(NewLines(), expected);
            if (row.index != opos::PIDX_ResultCode && row.index != opos::PIDX_ResultCodeExtended) {
                EXPECT_EQ(so_->GetPropertyNumber(row.index), before);
            }
        }
        EXPECT_EQ(SO::eventsFrozen.load(), 0);
        EXPECT_TRUE(NewCalls().empty());
    }
}

TEST_F(MethodsTest, SetPropertyStringIsRefusedForEveryIndex) {
    // Every string row, then an index that is in neither table.
    std::vector<const StringRow*> rows;
    for (const auto& row : kStrings) rows.push_back(&row);
    rows.push_back(nullptr);
    OwnedBstr text("new text");
    for (SOState state : methods_test::kAllStates) {
        device_test::ResetClassWideState();
        DriveTo(state);
        const bool claimed = state >= SOStateClaimed;
        for (const StringRow* row : rows) {
            const std::int32_t index = row != nullptr ? row->index : 2;
            SCOPED_TRACE(std::string(row != nullptr ? row->name : "unknown index") + " in " +
                         SO::GetSOStateName(state));
            const std::string before = row != nullptr ? so_->*row->field : std::string();
            Mark();
            SetResult(55, 66);
            so_->SetPropertyString(index, text.get());
            std::vector<std::string> expected = {"=> CMintVaultSO::SetPropertyString(PropIndex=" + N(index) +
                                                 ", String=new text)"};
            if (claimed) {
                // After the claim: refused with the row's own line.
                EXPECT_EQ(so_->ResultCode, 106);
                EXPECT_EQ(so_->ResultCodeExtended, 2);
                expected.push_back(std::string("!! ") + (row != nullptr ? row->refusal : kStringDefaultRefusal));
            } else {
                // Before it: refused with nothing beyond the entry line.
                EXPECT_EQ(so_->ResultCode, 103);
                EXPECT_EQ(so_->ResultCodeExtended, 3);
            }
            EXPECT_EQ(NewLines(), expected);
            if (row != nullptr) {
                EXPECT_EQ(so_->*row->field, before);
            }
        }
    }
    Mark();
    so_->SetPropertyString(2, nullptr);  // a null BSTR is empty text
    EXPECT_EQ(so_->ResultCode, 106);
    EXPECT_EQ(so_->ResultCodeExtended, 2);
    const std::vector<std::string> expected = {"=> CMintVaultSO::SetPropertyString(PropIndex=2, String=)",
                                               std::string("!! ") + kStringDefaultRefusal};
    EXPECT_EQ(NewLines(), expected);
}

TEST_F(MethodsTest, DataEventEnabledIsStoredAsItComes) {
    DriveTo(SOStateClaimed);
    so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, -1);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    EXPECT_EQ(SO::DataEventEnabled.load(), -1);
    EXPECT_TRUE(HasNewLine("== CMintVaultSO::SetPropertyNumber - PIDX_DataEventEnabled"));
    EXPECT_EQ(NewLines().back(), "== CMintVaultSO::SetPropertyNumber - set to = -1");
    EXPECT_EQ(so_->GetPropertyNumber(opos::PIDX_DataEventEnabled), -1);
}

TEST_F(MethodsTest, FreezeEventsIsStoredAsItComes) {
    DriveTo(SOStateClaimed);
    SetResult(55, 66);
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 5);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(so_->ResultCodeExtended, 0);
    const std::vector<std::string> expected = {"=> CMintVaultSO::SetPropertyNumber(PropIndex=4, Number=5)",
                                               "== CMintVaultSO::SetPropertyNumber - PIDX_FreezeEvents",
                                               "== CMintVaultSO::SetPropertyNumber - set to = 5"};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_EQ(so_->GetPropertyNumber(opos::PIDX_FreezeEvents), 5);
    EXPECT_EQ(SO::eventsFrozen.load(), 1);

    // Releasing delivers what was queued (nothing here) between the same
    // first two lines and its own last one.
    Mark();
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);
    EXPECT_EQ(SO::eventsFrozen.load(), 0);
    const std::vector<std::string> lines = NewLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "=> CMintVaultSO::SetPropertyNumber(PropIndex=4, Number=0)");
    EXPECT_EQ(lines[1], "== CMintVaultSO::SetPropertyNumber - PIDX_FreezeEvents");
    EXPECT_EQ(lines.back(), "== CMintVaultSO::SetPropertyNumber - set to = 0");
}

TEST_F(MethodsTest, EnableAndDisableWriteTheirLines) {
    DriveTo(SOStateClaimed);
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 2);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(so_->DeviceEnabled, 1);  // the state machine's value, not the number
    std::vector<std::string> lines = NewLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "=> CMintVaultSO::SetPropertyNumber(PropIndex=3, Number=2)");
    EXPECT_EQ(lines[1], "== CMintVaultSO::SetPropertyNumber - PIDX_DeviceEnabled");
    EXPECT_EQ(lines.back(), "== CMintVaultSO::SetPropertyNumber - set to = 2");
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"loginStrMV(1, 1)"});

    Mark();
    fake_.setResult("logoutMV", 9);
    so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 0);
    EXPECT_EQ(so_->ResultCode, 111);
    EXPECT_EQ(so_->ResultCodeExtended, 9);
    EXPECT_EQ(SO::soState.load(), SOStateEnabled);
    EXPECT_EQ(NewLines().back(),
              "!! CMintVaultSO::SetPropertyNumber - DisableDevice - ChangeSOState failed - Returning");
    EXPECT_FALSE(HasNewLine("== CMintVaultSO::SetPropertyNumber - set to = 0"));
}

// ---- freezing and releasing events ------------------------------------------------

// An enabled service object opened for a fake control object, with events
// of both kinds queued while frozen.
class FreezeTest : public MethodsTest {
protected:
    void OpenForFakeControlObject() {
        OwnedBstr deviceClass("CashChanger");
        ASSERT_EQ(so_->OpenService(deviceClass.get(), nullptr, &co_), 0);
        ASSERT_EQ(so_->ClaimDevice(0), 0);
        so_->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
        ASSERT_EQ(so_->ResultCode, 0);
    }
    static void FireMixedEvents() {
        EventItem data;
        data.number = 100;
        SO::FireDataEvent(data);
        EventItem status;
        status.type = EventItem::StatusUpdate;
        status.number = 12;
        SO::FireWarnErrEvent(status);
        data.number = 200;
        SO::FireDataEvent(data);
        EventItem directIO;
        directIO.type = EventItem::DirectIO;
        directIO.number = 3;
        directIO.data = 17;
        directIO.text = "jam";
        SO::FireWarnErrEvent(directIO);
    }
    fake_co::FakeControlObject co_;
};

TEST_F(FreezeTest, ReleasingAFreezeDeliversStatusFirstAndDataOnlyWhenEnabled) {
    enum class By { Property, ControlObject };
    struct Case {
        const char* label;
        By by;
        std::int32_t dataEventEnabled;
    };
    const Case cases[] = {
        {"FreezeEvents, data events enabled", By::Property, 1},
        {"FreezeEvents, data events disabled", By::Property, 0},
        {"COFreezeEvents, data events enabled", By::ControlObject, 1},
        {"COFreezeEvents, data events disabled", By::ControlObject, 0},
    };
    OpenForFakeControlObject();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        so_->ClearInput();
        const std::size_t before = co_.Calls().size();
        if (c.by == By::Property) {
            so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
        } else {
            EXPECT_EQ(so_->COFreezeEvents(VARIANT_TRUE), 0);
        }
        EXPECT_EQ(SO::eventsFrozen.load(), 1);
        // Enabling data events while frozen stores the value and delivers nothing.
        so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, c.dataEventEnabled);
        FireMixedEvents();
        EXPECT_EQ(co_.Calls().size(), before);
        EXPECT_EQ(SO::DataCount.load(), 2);

        Mark();
        if (c.by == By::Property) {
            so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);
            EXPECT_EQ(NewLines().back(), "== CMintVaultSO::SetPropertyNumber - set to = 0");
        } else {
            EXPECT_EQ(so_->COFreezeEvents(VARIANT_FALSE), 0);
            EXPECT_TRUE(HasNewLine("== CMintVaultSO::COFreezeEvents - No FreezeEvent set"));
        }
        EXPECT_EQ(so_->ResultCode, 0);
        EXPECT_EQ(SO::eventsFrozen.load(), 0);
        const auto all = co_.Calls();
        const std::vector<fake_co::Call> delivered(all.begin() + static_cast<long>(before), all.end());
        std::vector<fake_co::Call> expected = {fake_co::Status(12), fake_co::DirectIO(3, 17, "jam")};
        if (c.dataEventEnabled != 0) {
            expected.push_back(fake_co::Data(100));
            expected.push_back(fake_co::Data(200));
        }
        EXPECT_EQ(delivered, expected);
        EXPECT_EQ(SO::DataCount.load(), c.dataEventEnabled != 0 ? 0 : 2);
        EXPECT_EQ(SO::warnErrEventQueue.GetEventCount(), 0u);
        // The status and DirectIO queue is drained before the data queue is looked at.
        const auto lines = NewLines();
        const auto warnErr =
            std::find(lines.begin(), lines.end(),
                      "== DeliverEnqueuedWarnErrEvents: Number of events before delivering: 2.");
        ASSERT_NE(warnErr, lines.end());
        const auto data = std::find(lines.begin(), lines.end(),
                                    "== DeliverEnqueuedDataEvents: Number of events before delivering: 2.");
        EXPECT_EQ(data != lines.end(), c.dataEventEnabled != 0);
        if (data != lines.end()) {
            EXPECT_LT(warnErr - lines.begin(), data - lines.begin());
        }
    }
    EXPECT_TRUE(co_.Problems().empty());
}

TEST_F(FreezeTest, EitherFreezeKeepsEventsFrozen) {
    OpenForFakeControlObject();
    so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);

    EXPECT_EQ(so_->COFreezeEvents(VARIANT_TRUE), 0);
    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);  // the control object's freeze still holds
    EXPECT_EQ(SO::eventsFrozen.load(), 1);
    FireMixedEvents();
    EXPECT_TRUE(co_.Calls().empty());

    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
    Mark();
    EXPECT_EQ(so_->COFreezeEvents(VARIANT_FALSE), 0);  // the application's freeze still holds
    EXPECT_EQ(SO::eventsFrozen.load(), 1);
    EXPECT_EQ(so_->coFreezeEvents, 0);
    const std::vector<std::string> expected = {"=> CMintVaultSO::COFreezeEvents(Freeze=false)",
                                               "== CMintVaultSO::COFreezeEvents - Some FreezeEvent set"};
    EXPECT_EQ(NewLines(), expected);
    EXPECT_TRUE(co_.Calls().empty());

    so_->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);
    EXPECT_EQ(co_.Calls().size(), 4u);
}

TEST_F(FreezeTest, COFreezeEventsStoresOneOrZeroAndNeedsTheClaim) {
    DriveTo(SOStateOpened);
    EXPECT_EQ(so_->COFreezeEvents(VARIANT_TRUE), 103);
    EXPECT_EQ(so_->ResultCodeExtended, 3);
    EXPECT_EQ(so_->coFreezeEvents, 0);
    EXPECT_EQ(SO::eventsFrozen.load(), 0);
    EXPECT_EQ(NewLines(), std::vector<std::string>{"=> CMintVaultSO::COFreezeEvents(Freeze=true)"});

    ASSERT_EQ(so_->ClaimDevice(0), 0);
    Mark();
    EXPECT_EQ(so_->COFreezeEvents(static_cast<VARIANT_BOOL>(1)), 0);  // any non-zero is true
    EXPECT_EQ(so_->coFreezeEvents, 1);
    EXPECT_EQ(SO::eventsFrozen.load(), 1);
    const std::vector<std::string> expected = {"=> CMintVaultSO::COFreezeEvents(Freeze=true)",
                                               "== CMintVaultSO::COFreezeEvents - Some FreezeEvent set"};
    EXPECT_EQ(NewLines(), expected);
}

TEST_F(FreezeTest, EnablingDataEventsDeliversTheQueuedOnes) {
    OpenForFakeControlObject();
    FireMixedEvents();  // not frozen: status events go at once, data events wait
    EXPECT_EQ(co_.Calls(), (std::vector<fake_co::Call>{fake_co::Status(12), fake_co::DirectIO(3, 17, "jam")}));
    EXPECT_EQ(SO::DataCount.load(), 2);

    so_->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
    EXPECT_EQ(so_->ResultCode, 0);
    EXPECT_EQ(SO::DataCount.load(), 0);
    const std::vector<fake_co::Call> expected = {fake_co::Status(12), fake_co::DirectIO(3, 17, "jam"),
                                                 fake_co::Data(100), fake_co::Data(200)};
    EXPECT_EQ(co_.Calls(), expected);
    EXPECT_EQ(SO::DataEventEnabled.load(), 1);  // delivering does not clear it
}

}  // namespace

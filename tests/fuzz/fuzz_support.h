// Shared by the fuzz targets: one service object for the whole run, in front
// of the recording fake device-logic library, with its trace in a temporary
// directory that is emptied now and then so that a long run stays bounded on
// disk; a small reader of the fuzzer's input; and the check that stops the
// run when the service object breaks a rule.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/com.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "serviceobject/so.h"
#include "serviceobject/trace/trace.h"
#include "tests/fakes/mvlogics_fake_control.h"
#include "tests/fuzz/fuzz_check.h"

#if !defined(MV_FAKE_RECORDING_DIR) || !defined(MV_FAKE_RECORDING_FILE)
#error "the build names the recording fake device library"
#endif

namespace fuzz {

// Reads the input front to back; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::int32_t Int32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return static_cast<std::int32_t>(value);
    }
    // Up to `count` characters, one byte each, or two bytes (little end
    // first) each when `wide`; embedded zeros are kept.
    std::wstring Text(std::size_t count, bool wide) {
        std::wstring text;
        while (text.size() < count && !Empty()) {
            std::uint32_t c = Byte();
            if (wide) c |= static_cast<std::uint32_t>(Byte()) << 8;
            text.push_back(static_cast<wchar_t>(c));
        }
        return text;
    }
    std::wstring Rest(bool wide) { return Text(size_ - pos_, wide); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The fake's controls, resolved from the file that the claim loads.
struct Fake {
    platform::LibraryHandle handle = nullptr;
    PFN_fakeReset reset = nullptr;
    PFN_fakeSetResult setResult = nullptr;
    PFN_fakeCalls calls = nullptr;

    std::string Calls() const {
        std::string text(calls(nullptr, 0) + 1, '\0');
        text.resize(calls(&text[0], text.size()));
        return text;
    }
};

class Harness {
public:
    static Harness& Get() {
        static Harness* harness = new Harness;  // lives until exit, like a loaded service object
        return *harness;
    }

    CMintVaultSO& So() { return *so_; }
    Fake& Device() { return fake_; }

    // Puts the service object into the starting state with the same event
    // settings for every input, then forgets what the fake recorded and was
    // told to return; every so many inputs starts the trace file afresh.
    void BeginInput(SOState start) {
        fake_.reset();
        // An earlier input's stored texts must not reach this input's claim
        // or enable: each input reproduces on its own.
        so_->cashRegId = CMintVaultSO::kDefaultId;
        so_->cashierId = CMintVaultSO::kDefaultId;
        so_->portSettings = CMintVaultSO::kDefaultPortSettings;
        so_->initSettings = CMintVaultSO::kDefaultInitSettings;
        Reach(start);
        fake_.reset();
        // Each input starts from the same event settings.
        so_->FreezeEvents = 0;
        so_->coFreezeEvents = 0;
        CMintVaultSO::eventsFrozen = 0;
        CMintVaultSO::DataEventEnabled = 0;
        if (++inputs_ % kInputsPerTraceFile == 0) {
            TraceResetForTests();
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(dir_, error))
                std::filesystem::remove(entry.path(), error);
        }
    }

    // Brings the service object into Closed, Opened, Claimed or Enabled
    // through its own methods, one step at a time.
    void Reach(SOState target) {
        for (int step = 0; step < 8 && CMintVaultSO::soState.load() != target; ++step) {
            const SOState now = CMintVaultSO::soState.load();
            if (now == SOStateClosed) {
                BSTR deviceClass = SysAllocString(L"CashChanger");
                so_->OpenService(deviceClass, nullptr, nullptr);
                SysFreeString(deviceClass);
            } else if (now == SOStateOpened) {
                if (target > now)
                    so_->ClaimDevice(0);
                else
                    so_->CloseService();
            } else if (now == SOStateClaimed) {
                if (target > now)
                    so_->SetPropertyNumber(3, 1);  // PIDX_DeviceEnabled
                else
                    so_->ReleaseDevice();
            } else if (now == SOStateEnabled) {
                so_->SetPropertyNumber(3, 0);
            } else if (now == SOStateReceiptMoneyWait) {
                so_->FixDeposit();
            } else if (now == SOStateFixDeposit) {
                so_->EndDeposit(3);  // CHAN_DEPOSIT_REPAY
            } else {
                std::int32_t* noData = nullptr;
                so_->DirectIO(3, noData, nullptr);  // COMMAND_RESET leaves the error state
            }
        }
        FUZZ_CHECK(CMintVaultSO::soState.load() == target, "the harness reaches its starting state");
    }

private:
    static constexpr unsigned kInputsPerTraceFile = 512;

    Harness() {
        // Below TMPDIR when set: a run that stops on a finding skips the
        // clean-up at exit, and its caller may then remove the whole place.
        std::string base;
        if (!platform::GetEnvironmentText("TMPDIR", &base) || base.empty()) base = "/tmp";
        std::string dir = base + "/mv-fuzz-XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = dir;
        platform::SetEnvironmentText("MVLOGS", dir_.c_str());
        std::atexit([] { Get().Remove(); });

        fake_.handle = platform::LoadDynamicLibrary(MV_FAKE_RECORDING_FILE);
        FUZZ_CHECK(fake_.handle != nullptr, "the recording fake loads");
        fake_.reset = reinterpret_cast<PFN_fakeReset>(platform::ResolveExport(fake_.handle, "fakeReset"));
        fake_.setResult = reinterpret_cast<PFN_fakeSetResult>(platform::ResolveExport(fake_.handle, "fakeSetResult"));
        fake_.calls = reinterpret_cast<PFN_fakeCalls>(platform::ResolveExport(fake_.handle, "fakeCalls"));
        FUZZ_CHECK(fake_.reset && fake_.setResult && fake_.calls, "the fake's controls resolve");
        platform::SetLibrarySearchDirectory(MV_FAKE_RECORDING_DIR);

        so_ = new CMintVaultSO;
    }

    void Remove() {
        TraceResetForTests();
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    std::string dir_;
    Fake fake_;
    CMintVaultSO* so_ = nullptr;
    unsigned inputs_ = 0;
};

// A BSTR that frees itself; null when made from null.
class OwnedBstr {
public:
    explicit OwnedBstr(const std::wstring* text)
        : bstr_(text != nullptr ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr) {}
    ~OwnedBstr() { SysFreeString(bstr_); }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    BSTR Get() const { return bstr_; }
    BSTR* Address() { return &bstr_; }

private:
    BSTR bstr_;
};

}  // namespace fuzz

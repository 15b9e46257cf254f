// What the control object hands back to the service object that raised an
// event, and the process-wide posted-call queues that carry its events
// between threads when the module that set them up is let go.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "devices/mvlogics-sim/mvsim.h"
#include "interfaces/opos.h"
#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/message_pump.h"
#include "platform/thread.h"
#include "tests/unit/test_support.h"
#include "tools/opos-co/co_ids.h"
#include "tools/opos-co/native_setup.h"
#include "tools/opos-co/testing/co_client.h"
#include "tools/opos-co/testing/opos_fake_so.h"

#if !defined(MV_CHANGER_MODULE) || !defined(MV_CO_MODULE) || !defined(MV_FAKE_SO_MODULE)
#error "the build names the modules"
#endif

namespace {

using co_client::Call;
using co_client::Long;

// A sink of the events interface that lives on the test's stack; its
// GetIDsOfNames answers E_NOTIMPL, so events come by their fixed DISPIDs.
class StackSink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, opos_co_server::kIidCashChangerEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
};

// A sink that answers DirectIOEvent through its references, as an
// application answers the device's questions.
class AnsweringSink final : public StackSink {
public:
    int raised = 0;

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        if (id != opos_co_server::kDirectIOEvent) return S_OK;
        if (params == nullptr || params->cArgs != 3 || V_VT(&params->rgvarg[1]) != (VT_BYREF | VT_I4) ||
            V_VT(&params->rgvarg[0]) != (VT_BYREF | VT_BSTR))
            return DISP_E_TYPEMISMATCH;
        ++raised;
        *V_I4REF(&params->rgvarg[1]) = 77;
        BSTR* text = V_BSTRREF(&params->rgvarg[0]);
        SysFreeString(*text);
        *text = SysAllocString(L"answered");
        return S_OK;
    }
};

class OposCoHandOver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(test_support::MakeTempDir("opos_co_handover"));
        ASSERT_FALSE(dir_->empty());
        opos_co_setup::UseRegistryStore(*dir_);
        std::string error;
        ASSERT_TRUE(opos_co_setup::SelfRegister(MV_CO_MODULE, &error)) << error;
        ASSERT_TRUE(opos_co_setup::SelfRegister(MV_FAKE_SO_MODULE, &error)) << error;
        ASSERT_TRUE(opos_co_setup::AddDeviceEntry("Fake", opos_fake_so::kProgId, &error)) << error;
    }
    static void TearDownTestSuite() {
        if (dir_ != nullptr) test_support::RemoveTree(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string* dir_;
};

std::string* OposCoHandOver::dir_ = nullptr;

// SODirectIO's Data and String come by reference: what the sinks answer
// goes back to the caller, on the creating thread and from another one.
TEST_F(OposCoHandOver, DirectIOEventAnswerGoesBackToTheServiceObject) {
    opos_fake_so::ConfigureFn configure = nullptr;
    {
        platform::LibraryHandle fake = platform::LoadDynamicLibrary(MV_FAKE_SO_MODULE);
        ASSERT_NE(fake, nullptr);
        configure = reinterpret_cast<opos_fake_so::ConfigureFn>(platform::ResolveExport(fake, "FakeSOConfigure"));
        ASSERT_NE(configure, nullptr);
    }
    configure(nullptr, 1006000, 0);
    IDispatch* co = nullptr;
    ASSERT_EQ(platform::CreateInstanceByCLSID(opos_co_server::kClsidCashChanger, IID_IDispatch,
                                              reinterpret_cast<void**>(&co)),
              S_OK);
    AnsweringSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(co_client::Connect(co, &sink, &cookie), S_OK);
    platform::Bstr device(L"Fake");
    ASSERT_EQ(Call(co, L"Open", {co_client::Text(device.Get())}), opos::OPOS_SUCCESS);
    ASSERT_EQ(Call(co, L"ClaimDevice", {Long(0)}), opos::OPOS_SUCCESS);

    for (const bool fromOtherThread : {false, true}) {
        SCOPED_TRACE(fromOtherThread ? "from another thread" : "on the creating thread");
        LONG data = 5;
        BSTR text = SysAllocString(L"question");
        auto raise = [&] {
            VARIANT dataRef, textRef;
            VariantInit(&dataRef);
            VariantInit(&textRef);
            V_VT(&dataRef) = VT_BYREF | VT_I4;
            V_I4REF(&dataRef) = &data;
            V_VT(&textRef) = VT_BYREF | VT_BSTR;
            V_BSTRREF(&textRef) = &text;
            HRESULT hr = E_FAIL;
            Call(co, L"SODirectIO", {Long(opos::DIO_EVENT_DEVICE_ERROR), dataRef, textRef}, &hr);
            EXPECT_EQ(hr, S_OK);
        };
        const int before = sink.raised;
        if (fromOtherThread) {
            platform::Thread sender;
            ASSERT_TRUE(sender.Start(raise));
            for (int i = 0; i < 1000 && sink.raised == before; ++i) {
                platform::WaitForMessages(10);
                platform::PumpMessages();
            }
            ASSERT_TRUE(sender.Join());
        } else {
            raise();
        }
        EXPECT_EQ(sink.raised, before + 1);
        EXPECT_EQ(data, 77);
        EXPECT_EQ(platform::BstrToWide(text), L"answered");
        SysFreeString(text);
    }
    EXPECT_EQ(co_client::Disconnect(co, cookie), S_OK);
    co->Release();
}

// An application's event handler that releases the device while the
// device's worker waits for that very event: the release lets every waiting
// sender go, the one whose event is being raised too, before the device
// library joins its worker.  In a child process with an alarm, so that a
// hang fails the test instead of stopping it.
class ReleasingSink final : public StackSink {
public:
    IDispatch* co = nullptr;
    LONG released = -1;

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        if (id == opos_co_server::kDataEvent && released == -1) released = Call(co, L"ReleaseDevice", {});
        return S_OK;
    }
};

TEST(OposCoEventHandler, ReleasesTheDeviceWhoseWorkerWaitsForTheEvent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            const std::string dir = test_support::MakeTempDir("opos_co_release_in_handler");
            opos_co_setup::UseRegistryStore(dir);
            std::string error;
            if (!opos_co_setup::RegisterChain(MV_CHANGER_MODULE, MV_CO_MODULE, &error)) std::exit(2);
            platform::LibraryHandle sim = platform::LoadDynamicLibrary("mvlogics.dll");
            auto insert = reinterpret_cast<PFN_mvsimInsert>(platform::ResolveExport(sim, "mvsimInsert"));
            auto flush = reinterpret_cast<PFN_mvsimFlush>(platform::ResolveExport(sim, "mvsimFlush"));
            if (insert == nullptr || flush == nullptr) std::exit(3);
            auto pumpUntilIdle = [&] {
                for (int i = 0; i < 1000 && flush(0) != 0; ++i) {
                    platform::PumpMessages();
                    platform::WaitForMessages(10);
                }
            };
            IDispatch* co = nullptr;
            if (platform::CreateInstanceByCLSID(opos_co_server::kClsidCashChanger, IID_IDispatch,
                                                reinterpret_cast<void**>(&co)) != S_OK)
                std::exit(4);
            ReleasingSink sink;
            sink.co = co;
            DWORD cookie = 0;
            platform::Bstr device(L"MVChanger.MintVaultSO");
            if (co_client::Connect(co, &sink, &cookie) != S_OK ||
                Call(co, L"Open", {co_client::Text(device.Get())}) != opos::OPOS_SUCCESS ||
                Call(co, L"ClaimDevice", {Long(0)}) != opos::OPOS_SUCCESS ||
                co_client::Put(co, 17, co_client::Bool(true)) != S_OK ||
                co_client::Put(co, 16, co_client::Bool(true)) != S_OK)
                std::exit(5);
            pumpUntilIdle();

            // The worker's data event waits for this thread; its handler releases.
            if (insert(2000) != MVSIM_OK) std::exit(7);
            for (int i = 0; i < 1000 && sink.released == -1; ++i) {
                platform::WaitForMessages(10);
                platform::PumpMessages();
            }
            if (sink.released != opos::OPOS_SUCCESS) std::exit(8);
            if (flush(1000) != MVSIM_OK) std::exit(9);
            if (Call(co, L"Close", {}) != opos::OPOS_SUCCESS) std::exit(10);
            co->Release();
            test_support::RemoveTree(dir);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first module to use the posted-call queues hands them to every other
// module of the process through MV_POSTED_CALLS.  In a program that does not
// use them itself that is the control object's library, and whoever loaded
// it may let it go once its creating thread has ended (nothing else holds
// it then): the published queues must stay, for the modules that use them
// and those loaded later.  In a child process, with the program's own
// choice taken back, so that the control object's library publishes.
TEST(PostedCallsHandOver, OutliveTheModuleThatPublishedThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("MV_POSTED_CALLS");
            platform::LibraryHandle module = platform::LoadDynamicLibrary(MV_CO_MODULE);
            if (module == nullptr) std::exit(2);
            using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
            auto getClassObject =
                reinterpret_cast<GetClassObjectFn>(platform::ResolveExport(module, "DllGetClassObject"));
            if (getClassObject == nullptr) std::exit(3);
            bool created = false;
            platform::Thread creator;
            creator.Start([&] {
                IClassFactory* factory = nullptr;
                if (getClassObject(opos_co_server::kClsidCashChanger, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)) != S_OK)
                    return;
                IDispatch* co = nullptr;
                created = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&co)) == S_OK;
                if (co != nullptr) co->Release();
                factory->Release();
            });
            creator.Join();
            if (!created) std::exit(4);
            platform::FreeDynamicLibrary(module);

            const char* published = std::getenv("MV_POSTED_CALLS");
            long pid = 0;
            unsigned long long address = 0;
            if (published == nullptr || std::sscanf(published, "%ld:%llx", &pid, &address) != 2 ||
                pid != static_cast<long>(getpid()))
                std::exit(5);
            // Still mapped: dladdr finds no module for an unloaded one's address.
            Dl_info info;
            if (dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) == 0) std::exit(6);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A value of this process's id that points nowhere (left by the program
// this one replaced through exec, or set by hand) is not used.
TEST(PostedCallsHandOver, AValueThatPointsNowhereIsNotUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string value = std::to_string(static_cast<long>(getpid())) + ":10";
            setenv("MV_POSTED_CALLS", value.c_str(), 1);
            // The control object's library chooses as it loads.
            if (platform::LoadDynamicLibrary(MV_CO_MODULE) == nullptr) std::exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

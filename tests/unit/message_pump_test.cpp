// The platform's posted calls (a queue per thread that only the thread's own
// pump runs) and the machine registry values of the native store.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/com_registry.h"
#include "platform/env.h"
#include "platform/message_pump.h"
#include "platform/thread.h"
#include "tests/unit/test_support.h"

namespace {

// Collects the value of each posted item in the order RecordItem runs them, and the thread key of
// the last run. The tests compare ranOn with their own key to show that the calls ran on the
// target thread and not on the poster.
struct Recorder {
    std::vector<int> ran;  // touched by the pumping thread only
    platform::ThreadKey ranOn = 0;
};

// The context handed through PostCallToThread as a void pointer. Every Item lives in the test's
// frame and stays alive until the owner has pumped it.
struct Item {
    Recorder* recorder;
    int value;
};

// Matches the void(void*) shape that PostCallToThread takes and casts the context back to the Item
// it was posted with.
void RecordItem(void* context) {
    Item* item = static_cast<Item*>(context);
    item->recorder->ran.push_back(item->value);
    item->recorder->ranOn = platform::CurrentThreadKey();
}

TEST(MessagePump, CallsFromAnotherThreadRunOnlyWhenTheOwnerPumps) {
    Recorder recorder;
    const platform::ThreadKey self = platform::CurrentThreadKey();
    ASSERT_NE(self, 0u);
    // The queue starts empty, so pumping runs nothing and a zero wait returns false at once.
    EXPECT_EQ(platform::PumpMessages(), 0u);
    EXPECT_FALSE(platform::WaitForMessages(0));

    std::vector<Item> items;
    for (int i = 0; i < 50; ++i) items.push_back({&recorder, i});
    platform::ThreadKey posterKey = 0;
    platform::Thread poster;
    // The lambda captures by reference; posterKey is written on the poster thread and read only
    // after Join.
    ASSERT_TRUE(poster.Start([&] {
        posterKey = platform::CurrentThreadKey();
        for (Item& item : items) EXPECT_TRUE(platform::PostCallToThread(self, &RecordItem, &item));
        // Its own queue is not the target's: pumping here runs none of them.
        EXPECT_EQ(platform::PumpMessages(), 0u);
    }));
    // After Join, all 50 posts have been made, yet none has run, because this thread has not
    // pumped yet.
    ASSERT_TRUE(poster.Join());
    EXPECT_NE(posterKey, self);
    EXPECT_TRUE(recorder.ran.empty());
    // Messages are already queued, so even the endless wait returns true at once.
    EXPECT_TRUE(platform::WaitForMessages(platform::kWaitForever));
    EXPECT_EQ(platform::PumpMessages(), 50u);
    ASSERT_EQ(recorder.ran.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(recorder.ran[i], i);  // in the order posted
    EXPECT_EQ(recorder.ranOn, self);
}

// A call that posts to its own thread and pumps again: everything runs, once.
struct Nested {
    // depth counts how far the chain of self-posts has gone, and runs counts every execution; both
    // stay at 3 when each call runs exactly once.
    int depth = 0;
    int runs = 0;
};
// Trace: run 1 sets depth to 1, posts run 2 and pumps inside itself. Run 2 sets depth to 2 and
// posts run 3 without pumping. The nested pump also picks up run 3, which was posted while that
// pump was running. Run 3 sets depth to 3 and posts nothing.
void PostAndPump(void* context) {
    Nested* nested = static_cast<Nested*>(context);
    ++nested->runs;
    if (++nested->depth < 3) {
        EXPECT_TRUE(platform::PostCallToThread(platform::CurrentThreadKey(), &PostAndPump, nested));
        // Only the first run pumps, so the nesting stays one level deep.
        if (nested->depth == 1) platform::PumpMessages();
    }
}

TEST(MessagePump, ReentrantPumpAndCallsPostedWhilePumping) {
    Nested nested;
    ASSERT_TRUE(platform::PostCallToThread(platform::CurrentThreadKey(), &PostAndPump, &nested));
    // The outer pump counts only run 1, since runs 2 and 3 were taken by the nested pump.
    EXPECT_EQ(platform::PumpMessages(), 1u);  // the other two ran in the nested pump
    EXPECT_EQ(nested.runs, 3);
    EXPECT_EQ(platform::PumpMessages(), 0u);
}

TEST(MessagePump, WaitWakesForAPostAndTimesOutWithout) {
    // With nothing queued, the 20 ms wait times out and returns false.
    EXPECT_FALSE(platform::WaitForMessages(20));
    const platform::ThreadKey self = platform::CurrentThreadKey();
    Recorder recorder;
    Item item{&recorder, 7};
    platform::Thread poster;
    ASSERT_TRUE(poster.Start([&] {
        // The poster sleeps first, so the owner is usually already waiting when the post arrives;
        // the wait returns true either way.
        platform::SleepMs(20);
        platform::PostCallToThread(self, &RecordItem, &item);
    }));
    EXPECT_TRUE(platform::WaitForMessages(platform::kWaitForever));
    ASSERT_TRUE(poster.Join());
    EXPECT_EQ(platform::PumpMessages(), 1u);
    EXPECT_EQ(recorder.ran, std::vector<int>{7});
}

TEST(MessagePump, PostsToNoThreadOrAnEndedOneFail) {
    Recorder recorder;
    Item item{&recorder, 1};
    // Key 0 and a null function are both rejected, so the item never runs.
    EXPECT_FALSE(platform::PostCallToThread(0, &RecordItem, &item));
    EXPECT_FALSE(platform::PostCallToThread(platform::CurrentThreadKey(), nullptr, &item));
    platform::ThreadKey ended = 0;
    platform::Thread thread;
    // The key is taken inside the thread, which then ends; posting to it after Join fails.
    ASSERT_TRUE(thread.Start([&] { ended = platform::CurrentThreadKey(); }));
    ASSERT_TRUE(thread.Join());
    EXPECT_FALSE(platform::PostCallToThread(ended, &RecordItem, &item));
}

TEST(MessagePump, MailboxPostsToItsCreatingThread) {
    Recorder recorder;
    Item item{&recorder, 3};
    // The mailbox takes the thread that constructs it as Owner, so a Post from any other thread
    // lands in this thread's queue.
    platform::CallMailbox mailbox;
    ASSERT_TRUE(mailbox.Valid());
    EXPECT_EQ(mailbox.Owner(), platform::CurrentThreadKey());
    platform::Thread poster;
    ASSERT_TRUE(poster.Start([&] { EXPECT_TRUE(mailbox.Post(&RecordItem, &item)); }));
    ASSERT_TRUE(poster.Join());
    EXPECT_EQ(platform::PumpMessages(), 1u);
    EXPECT_EQ(recorder.ran, std::vector<int>{3});
}

// ---- machine registry values in the native store ---------------------------------

class MachineRegistry : public ::testing::Test {
protected:
    // Points MV_COM_REGISTRY at a "store" in a fresh temporary directory, so the registry calls in
    // these tests read and write there only.
    void SetUp() override {
        dir_ = test_support::MakeTempDir("machine_registry");
        ASSERT_FALSE(dir_.empty());
        std::string old;
        // hadOld_ tells an unset variable apart from one that was set, so TearDown can either
        // restore the old text or unset it with nullptr.
        hadOld_ = platform::GetEnvironmentText("MV_COM_REGISTRY", &old);
        old_ = old;
        platform::SetEnvironmentText("MV_COM_REGISTRY", (dir_ + "/store").c_str());
    }
    void TearDown() override {
        platform::SetEnvironmentText("MV_COM_REGISTRY", hadOld_ ? old_.c_str() : nullptr);
        test_support::RemoveTree(dir_);
    }
    std::string dir_, old_;
    bool hadOld_ = false;
};

TEST_F(MachineRegistry, WriteReadAndDeleteKeys) {
    const std::string device = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashChanger\\Dev";
    std::string value = "unchanged";
    // A read of a missing key leaves the output string as it was.
    EXPECT_EQ(platform::ReadMachineRegistryText(device, "", &value), platform::RegistryRead::NoKey);
    EXPECT_EQ(value, "unchanged");

    // The empty value name stands for the key's default value.
    ASSERT_EQ(platform::WriteMachineRegistryText(device, "", "Vendor.ProgId"), S_OK);
    ASSERT_EQ(platform::WriteMachineRegistryText(device, "Port", "COM1\ttab"), S_OK);
    EXPECT_EQ(platform::ReadMachineRegistryText(device, "", &value), platform::RegistryRead::Found);
    EXPECT_EQ(value, "Vendor.ProgId");
    // "Port" was written and "port" is read back, so value names match regardless of case.
    EXPECT_EQ(platform::ReadMachineRegistryText(device, "port", &value), platform::RegistryRead::Found);
    EXPECT_EQ(value, "COM1\ttab");
    EXPECT_EQ(platform::ReadMachineRegistryText(device, "Missing", &value), platform::RegistryRead::NoValue);
    // A parent key exists through its child; a sibling with a longer name does not.
    EXPECT_EQ(platform::ReadMachineRegistryText("SOFTWARE\\OLEforRetail", "", &value), platform::RegistryRead::NoValue);
    // A key whose name merely extends an existing key's name is not that key.
    EXPECT_EQ(platform::ReadMachineRegistryText(device + "X", "", &value), platform::RegistryRead::NoKey);

    ASSERT_EQ(platform::WriteMachineRegistryText(device, "", "Other.ProgId"), S_OK);  // replaced
    EXPECT_EQ(platform::ReadMachineRegistryText(device, "", &value), platform::RegistryRead::Found);
    EXPECT_EQ(value, "Other.ProgId");

    // Deleting the parent removes the whole subtree, including the device key below it.
    EXPECT_EQ(platform::DeleteMachineRegistryKey("SOFTWARE\\OLEforRetail"), S_OK);
    EXPECT_EQ(platform::ReadMachineRegistryText(device, "", &value), platform::RegistryRead::NoKey);
    EXPECT_EQ(platform::DeleteMachineRegistryKey("SOFTWARE\\OLEforRetail"), S_OK);  // not there: fine
    // An empty key path is rejected with E_INVALIDARG.
    EXPECT_EQ(platform::WriteMachineRegistryText("", "x", "y"), E_INVALIDARG);
}

TEST_F(MachineRegistry, CreateByClsidOfAnUnregisteredClass) {
    const CLSID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Starts non-null, so the test sees that a failed creation clears the output to nullptr.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(platform::CreateInstanceByCLSID(unknown, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(platform::CreateInstanceByCLSID(unknown, IID_IUnknown, nullptr), E_POINTER);
    // Registers the class with a module path that does not exist. Creation then fails with
    // CO_E_DLLNOTFOUND instead of REGDB_E_CLASSNOTREG, which shows that the registration itself
    // was found.
    platform::InprocServerRegistration registration{unknown, "Missing.Module", "Missing.Module",
                                                    dir_ + "/no-such-module.so", "Apartment"};
    ASSERT_EQ(platform::RegisterInprocServer(registration), S_OK);
    EXPECT_EQ(platform::CreateInstanceByCLSID(unknown, IID_IUnknown, &object), CO_E_DLLNOTFOUND);
}

}  // namespace

// One data event through the whole chain, as a till sees it: from the
// device-logic library's status callback (MV_Changer's mvStatusEvent) to the
// POS host's callback, through the service object, the control object
// (MVCashChangerCO) and the bridge (LRVMintVault), each loaded by name as on
// a till.  The device-logic library is the recording fake, which hands out
// the callbacks it was given, so that the benchmark calls the status
// callback itself.
//
//   DataEvent_SameThread     the callback called on the host's thread: the
//                            control object raises the event at once
//   DataEvent_DeviceThread   the callback called on a device thread while the
//                            host's thread waits for messages, as on a till:
//                            the control object posts the event to the host's
//                            thread and the device thread waits until the host
//                            has pumped it
//
// Each is measured against its floor: the trace lines that the path writes
// (counted from the trace file), written with plain fprintf and fflush to a
// file in the same directory right after each event, so that both see the
// same load on the machine.  Counters as in so_bench: floor_ns,
// ratio_to_floor, lines_per_op, overhead_to_floor (time less the floor cost
// of the lines written, over the floor).  A summary table follows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bridge/lrvmintvault.h"
#include "platform/callconv.h"
#include "platform/com.h"
#include "platform/com_registry.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/message_pump.h"
#include "platform/thread.h"
#include "tests/fakes/mvlogics_fake_control.h"
#include "tools/opos-co/native_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kOverheadAim = 0.25;

std::string g_dir;
platform::LibraryHandle g_bridge = nullptr;
PFN_TronaLogin g_login = nullptr;
PFN_TronaLogout g_logout = nullptr;
PFN_TronaFree g_free = nullptr;
typedef void(MV_CDECL* StatusCallback)(std::int32_t amount, std::int16_t status, std::int16_t mode);
StatusCallback g_status = nullptr;

// The host's side: when the last callback came, and how many came.
std::atomic<std::int64_t> g_callbacks{0};
Clock::time_point g_lastCallback;
std::atomic<int> g_dialogs{0};

void MV_STDCALL HostCallback(BSTR) {
    g_lastCallback = Clock::now();
    g_callbacks.fetch_add(1, std::memory_order_release);
}

// ---- the trace file and the floor ------------------------------------------------

std::string TracePath() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(g_dir + "/logs", error))
        if (entry.path().filename().string().rfind("mvopos_", 0) == 0) return entry.path().string();
    return std::string();
}

template <typename Op>
double LinesPerOp(Op op) {
    return bench_floor::LinesPerOp(TracePath(), op);
}

const char kLine1[] = "<- mvStatusEvent: amount=1500, status=0, mode=0";
const char kLine2[] = "== CMintVaultSO::GetPropertyNumber - nReturn = 0";

struct FloorFile : bench_floor::FloorFile {
    FloorFile() : bench_floor::FloorFile(g_dir + "/logs/floor.log", "<-", kLine1, kLine2) {}
};

struct Result {
    double nsPerOp = 0;
    double floorNs = 0;
    double lines = 0;
    double Ratio() const { return nsPerOp / floorNs; }
    double Overhead() const { return (nsPerOp - floorNs) / floorNs; }
};
std::vector<std::pair<std::string, Result>>& Results() {
    static std::vector<std::pair<std::string, Result>> results;
    return results;
}

void Report(benchmark::State& state, const char* name, double opNs, double floorNs, double lines) {
    if (floorNs <= 0) return;
    const Result r{opNs, floorNs, lines};
    state.counters["floor_ns"] = r.floorNs;
    state.counters["ratio_to_floor"] = r.Ratio();
    state.counters["lines_per_op"] = lines;
    state.counters["overhead_to_floor"] = r.Overhead();
    for (auto& entry : Results())
        if (entry.first == name) {
            entry.second = r;  // the last run of a benchmark is the one reported
            return;
        }
    Results().emplace_back(name, r);
}

// ---- the benchmarks --------------------------------------------------------------

std::int32_t g_amount = 0;

void BM_DataEvent_SameThread(benchmark::State& state) {
    auto fire = [] { g_status(g_amount += 100, 0, 0); };
    const std::int64_t before = g_callbacks.load();
    const double lines = LinesPerOp(fire);
    if (g_callbacks.load() - before != 10) {
        state.SkipWithError("the data events did not reach the host's callback");
        return;
    }
    const int floorLines = static_cast<int>(lines + 0.5);
    FloorFile floor;
    double opTotal = 0, floorTotal = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        fire();
        const auto t1 = g_lastCallback;
        const auto f0 = Clock::now();
        floor.Lines(floorLines);
        const auto f1 = Clock::now();
        const double op = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(op);
        opTotal += op * 1e9;
        floorTotal += std::chrono::duration<double, std::nano>(f1 - f0).count();
        ++runs;
    }
    if (runs > 0) Report(state, "DataEvent_SameThread", opTotal / runs, floorTotal / runs, lines);
}
BENCHMARK(BM_DataEvent_SameThread)->UseManualTime();

// The device thread fires when asked and stamps the moment it calls.
struct DeviceThread {
    platform::Thread thread;
    platform::Mutex mutex;
    platform::ConditionVariable changed;
    int requested = 0;  // guarded by mutex
    int finished = 0;
    bool stop = false;
    Clock::time_point fired;

    void Run() {
        platform::MutexGuard guard(mutex);
        for (;;) {
            while (requested == finished && !stop) changed.Wait(mutex);
            if (stop) return;
            mutex.Unlock();
            fired = Clock::now();
            g_status(g_amount += 100, 0, 0);  // returns once the host has raised the event
            mutex.Lock();
            ++finished;
            changed.Broadcast();
        }
    }
    // On the host's thread: one event, pumped until the callback came and
    // the device thread is done with it.
    bool FireOnce() {
        const std::int64_t before = g_callbacks.load(std::memory_order_acquire);
        int target;
        {
            platform::MutexGuard guard(mutex);
            target = ++requested;
            changed.Broadcast();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (g_callbacks.load(std::memory_order_acquire) == before) {
            if (Clock::now() > deadline) return false;
            platform::WaitForMessages(100);
            platform::PumpMessages();
        }
        platform::MutexGuard guard(mutex);
        while (finished < target) changed.Wait(mutex);
        return true;
    }
};

void BM_DataEvent_DeviceThread(benchmark::State& state) {
    DeviceThread device;
    if (!device.thread.Start([&device] { device.Run(); })) {
        state.SkipWithError("no device thread");
        return;
    }
    bool ok = true;
    const double lines = LinesPerOp([&] { ok = device.FireOnce() && ok; });
    const int floorLines = static_cast<int>(lines + 0.5);
    FloorFile floor;
    double opTotal = 0, floorTotal = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        if (!ok || !device.FireOnce()) {
            ok = false;
            break;
        }
        const double op = std::chrono::duration<double>(g_lastCallback - device.fired).count();
        const auto f0 = Clock::now();
        floor.Lines(floorLines);
        const auto f1 = Clock::now();
        state.SetIterationTime(op);
        opTotal += op * 1e9;
        floorTotal += std::chrono::duration<double, std::nano>(f1 - f0).count();
        ++runs;
    }
    {
        platform::MutexGuard guard(device.mutex);
        device.stop = true;
        device.changed.Broadcast();
    }
    device.thread.Join();
    if (!ok) {
        state.SkipWithError("a data event from the device thread did not reach the host's callback");
        return;
    }
    if (runs > 0) Report(state, "DataEvent_DeviceThread", opTotal / runs, floorTotal / runs, lines);
}
BENCHMARK(BM_DataEvent_DeviceThread)->UseManualTime();

// ---- set-up: the chain registered, the bridge loaded, a cashier logged in --------

bool LogIn() {
    char dir[] = "/tmp/mv-till-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    std::filesystem::create_directory(g_dir + "/logs");
    platform::SetEnvironmentText("MVLOGS", (g_dir + "/logs").c_str());
    platform::SetEnvironmentText("MV_COM_REGISTRY", (g_dir + "/registry").c_str());
    std::string failure;
    if (!opos_co_setup::RegisterChain("MV_Changer.dll", "MVCashChangerCO.dll", &failure)) {
        std::fprintf(stderr, "till_bench: cannot register the chain beside the program: %s\n", failure.c_str());
        return false;
    }
    g_bridge = platform::LoadDynamicLibrary("LRVMintVault.dll");
    platform::LibraryHandle device = platform::LoadDynamicLibrary("mvlogics.dll");
    auto getCallBack = reinterpret_cast<PFN_GetCallBack>(platform::ResolveExport(g_bridge, "GetCallBack"));
    g_login = reinterpret_cast<PFN_TronaLogin>(platform::ResolveExport(g_bridge, "TronaLogin"));
    g_logout = reinterpret_cast<PFN_TronaLogout>(platform::ResolveExport(g_bridge, "TronaLogout"));
    g_free = reinterpret_cast<PFN_TronaFree>(platform::ResolveExport(g_bridge, "TronaFree"));
    auto callbacks =
        reinterpret_cast<PFN_fakeRegisteredCallbacks>(platform::ResolveExport(device, "fakeRegisteredCallbacks"));
    if (!getCallBack || !g_login || !g_logout || !g_free || !callbacks) {
        std::fprintf(stderr, "till_bench: LRVMintVault or the fake mvlogics is missing beside the program\n");
        return false;
    }
    getCallBack(HostCallback);
    if (g_login(nullptr, nullptr) != TRONA_TRUE) {
        std::fprintf(stderr, "till_bench: TronaLogin failed\n");
        return false;
    }
    void* status = nullptr;
    void* error = nullptr;
    void* cashLevel = nullptr;
    callbacks(&status, &error, &cashLevel);
    g_status = reinterpret_cast<StatusCallback>(status);
    return g_status != nullptr;
}

void LogOut() {
    if (g_logout != nullptr) g_logout();
    if (g_free != nullptr) g_free();
    platform::PumpMessages();
    std::error_code error;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, error);
}

void PrintSummary() {
    if (Results().empty()) return;
    std::printf("\nOne data event from the status callback to the host's callback, against its floor: the\n"
                "trace lines that the path writes, written with fprintf and fflush right after each event\n");
    std::printf("%-24s %10s %10s %7s %7s %9s\n", "benchmark", "ns/event", "floor ns", "ratio", "lines", "overhead");
    for (const auto& entry : Results()) {
        const Result& r = entry.second;
        std::printf("%-24s %10.0f %10.0f %7.2f %7.1f %9.2f  %s\n", entry.first.c_str(), r.nsPerOp, r.floorNs,
                    r.Ratio(), r.lines, r.Overhead(), r.Overhead() < kOverheadAim ? "within the aim" : "ABOVE the aim");
    }
    std::printf("overhead: (ns/event - floor ns) / floor ns, everything but the mandated line writes; the aim\n"
                "          is below %.2f\n",
                kOverheadAim);
    if (g_dialogs.load() != 0) std::printf("unexpected: %d dialogs were shown\n", g_dialogs.load());
}

}  // namespace

// The bridge's dialogs: none is expected while events flow.
extern "C" MV_EXPORT void MV_HostMessageBox(const wchar_t*, int) { g_dialogs.fetch_add(1); }

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!LogIn()) {
        LogOut();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    LogOut();
    return g_dialogs.load() == 0 ? 0 : 1;
}

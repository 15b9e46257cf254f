// Benchmarks of the service object's hot paths, each against its floor: the
// cost of writing and flushing the trace lines that such a path must write
// anyway (every trace line is flushed at once, so that a crash loses
// nothing), done with plain fprintf and fflush to a file in the same
// directory.  The floor is measured in the same run, right after each
// operation, so that both see the same load on the machine.
//
//   GetPropertyNumber_Invoke   one call through IDispatch::Invoke; floor: two lines
//   DataEvent_Immediate        an immediate data event, mvStatusEvent to a
//                              minimal control object; floor: two lines
//   Drain100_DataEventEnabled  100 queued data events handed over when
//                              DataEventEnabled is set through SetPropertyNumber;
//                              floor: 100 times two lines
//   Part_WriteTraceLine        one WriteTrace line; floor: one line
//   Part_ClockNow              the clock reading each trace line makes; floor: one line
//
// Counters: floor_ns, ratio_to_floor (time over floor), lines_per_op (trace
// lines written) and overhead_to_floor (time less the floor cost of the
// lines written, over the floor: everything but the mandated line writes;
// the aim is below 0.25).  A summary table follows the benchmark output.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <cwchar>

#include "bench/floor.h"
#include "interfaces/opos.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/com_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "serviceobject/so.h"
#include "serviceobject/trace/trace.h"

#ifndef MV_SIM_DIR
#error "the build names the simulator's directory"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrainEvents = 100;
constexpr double kOverheadAim = 0.25;

std::string g_dir;
CMintVaultSO* g_so = nullptr;

// ---- a minimal control object ------------------------------------------------

class MinimalControlObject : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr || count != 1 || names[0] == nullptr) return E_INVALIDARG;
        const wchar_t* name = names[0];
        ids[0] = std::wcscmp(name, L"SOData") == 0           ? 1
                 : std::wcscmp(name, L"SOStatusUpdate") == 0 ? 2
                 : std::wcscmp(name, L"SODirectIO") == 0     ? 3
                                                             : DISPID_UNKNOWN;
        return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        if (id == 1 && params != nullptr && params->cArgs == 1) lastAmount = params->rgvarg[0].lVal;
        ++events;
        return S_OK;
    }

    std::int64_t events = 0;
    std::int32_t lastAmount = 0;
};

MinimalControlObject g_co;

// ---- the trace file ------------------------------------------------------------

// Starts every benchmark with a fresh trace file, so that the files stay
// small and each benchmark writes into one of its own size.
void FreshTrace() {
    TraceResetForTests();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(g_dir, error))
        if (entry.path().filename().string().rfind("mvopos_", 0) == 0) std::filesystem::remove(entry.path(), error);
    WriteTrace("benchmark", TraceInfo);  // opens the file outside the timed part
}

// Trace lines written by `op`, counted over a few runs of it.
template <typename Op>
double LinesPerOp(Op op, int runs = 10) {
    return bench_floor::LinesPerOp(TraceCurrentPath(), op, runs);
}

// ---- the floor: equivalent trace lines, written and flushed -------------------

const char kLine1[] = "CMintVaultSO::GetPropertyNumber(6): PIDX_ResultCode";
const char kLine2[] = "CMintVaultSO::GetPropertyNumber - nReturn = 0";

struct FloorFile : bench_floor::FloorFile {
    FloorFile() : bench_floor::FloorFile(g_dir + "/floor.log", "=>", kLine1, kLine2) {}
};

// Times `op` and, right after each run of it, its floor of `floorLines`
// lines, so that both see the same load on the machine.  The benchmark's
// time is the op's.
struct Measured {
    double opNs = 0;     // per op
    double floorNs = 0;  // per floor
    std::int64_t runs = 0;
};

template <typename Op>
Measured Interleaved(benchmark::State& state, Op op, int floorLines) {
    FloorFile floor;
    Measured m;
    double opTotal = 0;
    double floorTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        op();
        const auto t1 = Clock::now();
        floor.Lines(floorLines);
        const auto t2 = Clock::now();
        const double opSeconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(opSeconds);
        opTotal += opSeconds * 1e9;
        floorTotal += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++m.runs;
    }
    if (m.runs > 0) {
        m.opNs = opTotal / m.runs;
        m.floorNs = floorTotal / m.runs;
    }
    return m;
}

// ---- results for the summary ---------------------------------------------------

struct Result {
    double nsPerOp = 0;
    double floorNs = 0;    // the floor of this benchmark, measured beside it
    double floorLines = 0; // lines in that floor
    double lines = 0;      // trace lines the op writes
    double Ratio() const { return nsPerOp / floorNs; }
    // Everything but the op's own line writes, in floors.
    double Overhead() const { return (nsPerOp - lines * floorNs / floorLines) / floorNs; }
};
// By name, and the names in the order they were first reported.
std::map<std::string, Result>& Results() {
    static std::map<std::string, Result> results;
    return results;
}
std::vector<std::string>& ResultOrder() {
    static std::vector<std::string> order;
    return order;
}

void Report(benchmark::State& state, const char* name, const Measured& m, int floorLines, double lines) {
    if (m.runs == 0 || m.floorNs <= 0) return;
    const Result r{m.opNs, m.floorNs, static_cast<double>(floorLines), lines};
    state.counters["floor_ns"] = r.floorNs;
    state.counters["ratio_to_floor"] = r.Ratio();
    state.counters["lines_per_op"] = lines;
    state.counters["overhead_to_floor"] = r.Overhead();
    if (Results().count(name) == 0) ResultOrder().push_back(name);
    Results()[name] = r;  // the last run of a benchmark is the one reported
}

// ---- the benchmarks --------------------------------------------------------------

constexpr int kTwoLines = 2;

VARIANT LongArg(std::int32_t value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

void BM_GetPropertyNumber_Invoke(benchmark::State& state) {
    FreshTrace();
    IDispatch* dispatch = g_so;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"GetPropertyNumber")};
    DISPID id = DISPID_UNKNOWN;
    if (dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id) != S_OK) {
        state.SkipWithError("GetPropertyNumber not found");
        return;
    }
    VARIANT arg = LongArg(opos::PIDX_ResultCode);
    auto call = [&] {
        DISPPARAMS params = {&arg, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception = {};
        UINT argError = 0;
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &exception, &argError);
        benchmark::DoNotOptimize(result.lVal);
    };
    const double lines = LinesPerOp(call);
    Report(state, "GetPropertyNumber_Invoke", Interleaved(state, call, kTwoLines), kTwoLines, lines);
}
BENCHMARK(BM_GetPropertyNumber_Invoke)->UseManualTime();

void BM_DataEvent_Immediate(benchmark::State& state) {
    FreshTrace();
    g_so->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1);
    std::int32_t amount = 0;
    auto fire = [&] { mvStatusEvent(amount += 100, 0, 0); };
    const std::int64_t eventsBefore = g_co.events;
    const double lines = LinesPerOp(fire);
    if (g_co.events - eventsBefore != 10) {
        state.SkipWithError("the data events did not reach the control object");
        return;
    }
    Report(state, "DataEvent_Immediate", Interleaved(state, fire, kTwoLines), kTwoLines, lines);
}
BENCHMARK(BM_DataEvent_Immediate)->UseManualTime();

void BM_Drain100_DataEventEnabled(benchmark::State& state) {
    FreshTrace();
    auto queue = [] {
        g_so->SetPropertyNumber(opos::PIDX_DataEventEnabled, 0);
        for (int i = 0; i < kDrainEvents; ++i) mvStatusEvent(i + 1, 0, 0);
    };
    auto drain = [] { g_so->SetPropertyNumber(opos::PIDX_DataEventEnabled, 1); };

    // The lines of the drain alone.
    queue();
    const double lines = LinesPerOp(drain, 1);
    if (CMintVaultSO::DataCount.load() != 0 || g_co.lastAmount != kDrainEvents) {
        state.SkipWithError("the queued data events were not all delivered");
        return;
    }

    // Queueing is set-up, not measured: only the drain and its floor are timed.
    FloorFile floor;
    Measured m;
    double opTotal = 0;
    double floorTotal = 0;
    for (auto _ : state) {
        queue();
        const auto t0 = Clock::now();
        drain();
        const auto t1 = Clock::now();
        floor.Lines(kDrainEvents * kTwoLines);
        const auto t2 = Clock::now();
        const double opSeconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(opSeconds);
        opTotal += opSeconds * 1e9;
        floorTotal += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++m.runs;
    }
    if (m.runs > 0) {
        m.opNs = opTotal / m.runs;
        m.floorNs = floorTotal / m.runs;
    }
    Report(state, "Drain100_DataEventEnabled", m, kDrainEvents * kTwoLines, lines);
}
BENCHMARK(BM_Drain100_DataEventEnabled)->UseManualTime();

// Where a trace line's time goes: one WriteTrace line against one line's
// floor, and the clock reading that each line makes.
void BM_Part_WriteTraceLine(benchmark::State& state) {
    FreshTrace();
    auto line = [] { WriteTrace(kLine1, TraceIn); };
    Report(state, "Part_WriteTraceLine", Interleaved(state, line, 1), 1, 1);
}
BENCHMARK(BM_Part_WriteTraceLine)->UseManualTime();

void BM_Part_ClockNow(benchmark::State& state) {
    auto now = [] { benchmark::DoNotOptimize(platform::Now()); };
    Report(state, "Part_ClockNow", Interleaved(state, now, 1), 1, 0);
}
BENCHMARK(BM_Part_ClockNow)->UseManualTime();

// ---- set-up and summary -----------------------------------------------------------

bool OpenEnabledServiceObject() {
    char dir[] = "/tmp/mv-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    platform::SetEnvironmentText("MVLOGS", g_dir.c_str());
    // The simulator, calling back on the caller's thread.
    platform::SetLibrarySearchDirectory(MV_SIM_DIR);

    g_so = new CMintVaultSO;
    platform::Bstr deviceClass("CashChanger");
    platform::Bstr deviceName("MVChanger.MintVaultSO");
    platform::Bstr settings("SimCallbacks:inline;");
    std::int32_t data = 0;
    BSTR text = settings.Get();
    return g_so->OpenService(deviceClass.Get(), deviceName.Get(), &g_co) == 0 &&
           g_so->DirectIO(opos::COMMAND_SET_INITSETTINGS, &data, &text) == 0 && g_so->ClaimDevice(0) == 0 &&
           (g_so->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1), g_so->ResultCode == 0);
}

void CloseServiceObject() {
    if (g_so != nullptr) {
        g_so->CloseService();
        g_so->Release();
        g_so = nullptr;
    }
    TraceResetForTests();
    std::error_code error;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, error);
}

void PrintSummary() {
    if (Results().empty()) return;
    std::printf("\nRatios to the floor: trace lines written with fprintf and fflush to a file in the same\n"
                "directory, measured right after each operation (two lines; 200 for the drain of 100 events;\n"
                "one line for the Part_ rows)\n");
    std::printf("%-28s %10s %10s %7s %7s %9s\n", "benchmark", "ns/op", "floor ns", "ratio", "lines", "overhead");
    for (const std::string& name : ResultOrder()) {
        const Result& r = Results()[name];
        std::printf("%-28s %10.0f %10.0f %7.2f %7.1f %9.2f  %s\n", name.c_str(), r.nsPerOp, r.floorNs, r.Ratio(),
                    r.lines, r.Overhead(), r.Overhead() < kOverheadAim ? "within the aim" : "ABOVE the aim");
    }
    std::printf("overhead: (ns/op - lines x floor per line) / floor ns, i.e. everything but the trace lines'\n"
                "          mandated writes and flushes; the aim is below %.2f\n",
                kOverheadAim);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!OpenEnabledServiceObject()) {
        std::fprintf(stderr, "mv_bench: the service object could not be opened, claimed and enabled\n");
        CloseServiceObject();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    CloseServiceObject();
    return 0;
}

// The binding tests' fake service object (opos_fake_so.cpp): its identity
// and the two control functions that a test resolves by name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/callconv.h"
#include "platform/com.h"

namespace opos_fake_so {

// {5D0C3F9E-6A41-4B7C-8E2D-93A1F4B6C702}
constexpr CLSID kClsid = {0x5D0C3F9E, 0x6A41, 0x4B7C, {0x8E, 0x2D, 0x93, 0xA1, 0xF4, 0xB6, 0xC7, 0x02}};
constexpr const char kProgId[] = "MVTest.FakeCashChangerSO";

// FakeSOConfigure(missing name or null, ServiceObjectVersion, OpenService's
// result): also empties the log.
using ConfigureFn = void(MV_STDCALL*)(const char* missingName, std::int32_t version, std::int32_t openResult);
// FakeSOLog: "OpenService;GetPropertyNumber(8);CloseService;" and so on.
using LogFn = std::int32_t(MV_STDCALL*)(char* buffer, std::int32_t size);

}  // namespace opos_fake_so

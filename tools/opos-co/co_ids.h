// The fixed identities of the OPOS CashChanger control object: its class,
// default and events interfaces, ProgID, and the DISPIDs of its members.
// Clients (the bridge, tests, tools) create it by the CLSID and hook the
// events interface with a connection point.
#pragma once

#include "platform/com.h"

namespace opos_co_server {

// {CCB90032-B81E-11D2-AB74-0040054C3719}
constexpr CLSID kClsidCashChanger = {0xCCB90032, 0xB81E, 0x11D2, {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};
// {CCB93031-B81E-11D2-AB74-0040054C3719}: the default (dispatch) interface.
constexpr IID kIidCashChanger = {0xCCB93031, 0xB81E, 0x11D2, {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};
// {CCB90033-B81E-11D2-AB74-0040054C3719}: the events (dispatch) interface.
constexpr IID kIidCashChangerEvents = {0xCCB90033, 0xB81E, 0x11D2,
                                       {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};

constexpr const char kProgId[] = "OPOS.CashChanger";
constexpr const char kThreadingModel[] = "Apartment";

// Where Open finds a device: a value named by the device in this key maps a
// logical name to a key below it; that key's default value is the ProgID.
constexpr const char kDeviceClassKey[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashChanger";

// Events raised to the sinks (fixed DISPIDs of the events interface).
enum EventDispid : DISPID { kDataEvent = 1, kDirectIOEvent = 2, kStatusUpdateEvent = 5 };

// The entry points the service object calls by name.  Not part of the
// default interface's published members; these DISPIDs are our own.
enum EntryDispid : DISPID { kSOData = 1001, kSODirectIO = 1002, kSOStatusUpdate = 1003 };

// The version this control object reports (OPOS form: 1.5.0).
constexpr LONG kControlObjectVersion = 1005000;

}  // namespace opos_co_server

// The fixed identities of the service object's COM class.  They never
// change: control objects, installers and registry entries on tills refer
// to them.
#pragma once

#include "platform/com.h"

namespace mv_com {

// The ProgID, which is also the OPOS device name the bridge opens.
constexpr const char kProgId[] = "MVChanger.MintVaultSO";
constexpr const wchar_t kProgIdWide[] = L"MVChanger.MintVaultSO";

// The in-process server's threading model: the control object lives in a
// single-threaded apartment and calls us directly, without a proxy.
constexpr const char kThreadingModel[] = "Apartment";

// CLSID of CMintVaultSO: {E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}.
constexpr CLSID kClsidMintVaultSO = {
    0xe9c00f66, 0x5f2d, 0x419f, {0x9f, 0x4f, 0x59, 0xd0, 0x5b, 0x4d, 0xa4, 0x5c}};

// The service object's dispatch interface: {1BF764AD-098B-4A9D-99D7-4C7605E7CD00}.
// QueryInterface answers it with the same implementation as IDispatch.
constexpr IID kIidMintVaultSODispatch = {
    0x1bf764ad, 0x098b, 0x4a9d, {0x99, 0xd7, 0x4c, 0x76, 0x05, 0xe7, 0xcd, 0x00}};

}  // namespace mv_com

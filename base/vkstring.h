#pragma once
// Text vocabulary of the base library: VKString (UTF-16) and VKStringA (8 bits, UTF-8 on
// this platform), the placeholder formatter vks::format, printf-style formatting, the
// exception family and the shared owner VKSharedPtr.

#include "base/internal/vkexception.h"
#include "base/internal/vkformat.h"
#include "base/internal/vksharedptr.h"
#include "base/internal/vkstringbasic.h"

// The whole system writes these names unqualified.
using vks::FmtNumberBasic;
using vks::IFormatableBasic;
using vks::VKAtomic;
using vks::VKCompareMode;
using vks::VKEConvertError;
using vks::VKERangeError;
using vks::VKESyncObject;
using vks::VKESyncObjectAccessDenied;
using vks::VKESyncObjectAlreadyExists;
using vks::VKESyncObjectInvalidHandle;
using vks::VKEWriteError;
using vks::VKException;
using vks::VKRefCounterBase;
using vks::VKSharedPtr;
using vks::VKSharedPtrRefCounter;
using vks::VKString;
using vks::VKStringA;
using vks::VKStringBasic;
using vks::VKStringTraitsA;
using vks::VKStringTraitsW;

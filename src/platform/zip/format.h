// Record signatures, lengths and field values of the zip format (PKWARE
// APPNOTE) shared by the zip writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::zip {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kDirectoryEndSig = 0x06054b50;
constexpr uint32_t kDirectoryEnd64Sig = 0x06064b50;
constexpr uint32_t kDirectoryEnd64LocatorSig = 0x07064b50;

constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kDirectoryEndLen = 22;
constexpr size_t kDirectoryEnd64Len = 56;
constexpr size_t kDirectoryEnd64LocatorLen = 20;

constexpr uint16_t kZip64ExtraID = 0x0001;
constexpr uint16_t kExtTimestampID = 0x5455;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

constexpr uint16_t kVersionDefault = 20;  // 2.0
constexpr uint16_t kVersionZip64 = 45;    // 4.5
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint8_t kHostMSDOS = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNTFS = 11;
constexpr uint8_t kHostVFAT = 14;
constexpr uint8_t kHostMacOSX = 19;

// MS-DOS time 00:00:00 and date 1980-01-01 (the earliest it can hold).
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

// A regular file with mode 0444 in the upper half, MS-DOS read-only below.
constexpr uint32_t kExternalAttributes = (0100444u << 16) | 0x01;

constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;

}  // namespace platform::zip

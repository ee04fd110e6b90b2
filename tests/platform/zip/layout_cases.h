// Archives whose records and directory disagree, and sound ones beside
// them, for every reader of archives: each must be refused with the same
// failure (or read back) whether it is read from a file or followed as it
// streams past.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/raw_zip.h"

namespace zip_cases {

// The contents of members "a" and "b" wherever they appear.
inline const std::string kLayoutDataA = "alpha data";
// Every case built from these records uses them, and the test that reads the sound cases back
// compares member "a" against kLayoutDataA.
inline const std::string kLayoutDataB = "bravo";

// One archive for the readers to judge; name labels the case in test traces, and error must equal
// the reader's failure message exactly.
struct LayoutCase {
  std::string name;
  std::string zip;
  std::string error;  // empty: opens, and its members read back as a then b
};

// Builds the table anew on each call from the raw-record helpers, so no case shares state with
// another. The sound layouts come first, then the broken ones.
inline std::vector<LayoutCase> LayoutCases() {
  using namespace testing_util;
  const std::string a = kLayoutDataA, b = kLayoutDataB;
  // Field sets for stored members "a" and "b". The cases copy and alter these; the originals stay
  // intact.
  const ZipFields fa = StoredZipFields("a", a), fb = StoredZipFields("b", b);
  // Each record is a local header followed directly by the data, which stored members keep byte
  // for byte.
  const std::string ra = ZipLocalHeader(fa) + a, rb = ZipLocalHeader(fb) + b;
  // Records are laid end to end, so b's record starts exactly where a's record ends. Central
  // entries use this offset to point at it.
  const uint32_t at_b = static_cast<uint32_t>(ra.size());
  // Takes the fields by value, applies one change to the copy and returns it. Each broken case can
  // then differ from fa or described in a single field.
  auto with = [](ZipFields f, auto change) {
    change(f);
    return f;
  };
  // A member written with a data descriptor: zeros in its local header.
  ZipFields described = fa;
  // Bit 3 of the general-purpose flags marks a member whose CRC and sizes follow its data in a
  // descriptor.
  described.flags = 0x0008;
  ZipFields described_local = described;
  described_local.crc = described_local.csize = described_local.usize = 0;
  // Lays out one described member: local header, data, then the given descriptor, with one central
  // entry at offset 0. The central fields passed in are what the descriptor is checked against.
  auto described_zip = [&](const std::string& descriptor, const ZipFields& central) {
    return LayOutZip(ZipLocalHeader(described_local) + a + descriptor,
                     {ZipCentralHeader(central, 0)});
  };
  // A local Zip64 field (sizes to follow in the descriptor, as a streaming
  // writer leaves it) makes the descriptor's sizes 8 bytes wide.
  ZipFields zip64_local = described_local;
  // All-ones 32-bit sizes tell a reader to take the sizes from the Zip64 field instead.
  zip64_local.csize = zip64_local.usize = 0xffffffff;
  zip64_local.extra = std::string("\x01\x00\x10\x00", 4) + std::string(16, '\0');
  // Stray bytes, placed before, between or after records to make gaps the readers must refuse.
  const std::string junk = "JUNK";

  // The two "after the directory" cases build the end record by hand instead of using LayOutZip,
  // so junk can sit between the directory and the end record. Of the two, only the second counts
  // that junk in the directory size.
  return {
      {"two stored members",
       LayOutZip(ra + rb, {ZipCentralHeader(fa, 0), ZipCentralHeader(fb, at_b)}), ""},
      {"descriptor with signature",
       described_zip(ZipDescriptor(fa.crc, a.size(), a.size()), described), ""},
      {"descriptor without signature",
       described_zip(ZipDescriptor(fa.crc, a.size(), a.size(), false), described), ""},
      {"wide descriptor after a local Zip64 field",
       LayOutZip(
           ZipLocalHeader(zip64_local) + a + ZipDescriptor(fa.crc, a.size(), a.size(), true, true),
           {ZipCentralHeader(described, 0)}),
       ""},
      {"second entry reuses the first record",
       LayOutZip(ra, {ZipCentralHeader(fa, 0),
                      ZipCentralHeader(with(fa, [](ZipFields& f) { f.name = "c"; }), 0)}),
       "zip: overlapping members"},
      {"entry points into the middle of a record",
       LayOutZip(ra + rb, {ZipCentralHeader(fa, 0), ZipCentralHeader(fb, 4)}),
       "zip: overlapping members"},
      {"entry renames the record",
       LayOutZip(ra, {ZipCentralHeader(with(fa, [](ZipFields& f) { f.name = "z"; }), 0)}),
       "zip: local header mismatch for \"z\""},
      {"data before the first member",
       LayOutZip(junk + ra, {ZipCentralHeader(fa, static_cast<uint32_t>(junk.size()))}),
       "zip: data before the first member"},
      {"gap between members",
       LayOutZip(ra + junk + rb, {ZipCentralHeader(fa, 0),
                                  ZipCentralHeader(fb, at_b + static_cast<uint32_t>(junk.size()))}),
       "zip: gap between members"},
      {"gap before the directory", LayOutZip(ra + junk, {ZipCentralHeader(fa, 0)}),
       "zip: gap before the central directory"},
      {"gap after the directory",
       ra + ZipCentralHeader(fa, 0) + junk +
           ZipEnd(1, static_cast<uint32_t>(ZipCentralHeader(fa, 0).size()),
                  static_cast<uint32_t>(ra.size())),
       "zip: gap after the central directory"},
      {"directory size takes in more than its entries",
       ra + ZipCentralHeader(fa, 0) + junk +
           ZipEnd(1, static_cast<uint32_t>(ZipCentralHeader(fa, 0).size() + junk.size()),
                  static_cast<uint32_t>(ra.size())),
       "zip: gap after the central directory"},
      {"method differs",
       LayOutZip(ra, {ZipCentralHeader(with(fa, [](ZipFields& f) { f.method = 8; }), 0)}),
       "zip: local header mismatch for \"a\""},
      {"CRC differs",
       LayOutZip(ra, {ZipCentralHeader(with(fa, [](ZipFields& f) { f.crc ^= 1; }), 0)}),
       "zip: local header mismatch for \"a\""},
      {"size differs",
       LayOutZip(ZipLocalHeader(with(fa, [](ZipFields& f) { f.usize += 1; })) + a,
                 {ZipCentralHeader(fa, 0)}),
       "zip: local header mismatch for \"a\""},
      {"descriptor flag in the directory only", LayOutZip(ra, {ZipCentralHeader(described, 0)}),
       "zip: local header mismatch for \"a\""},
      {"descriptor CRC differs",
       described_zip(ZipDescriptor(fa.crc ^ 1, a.size(), a.size()), described),
       "zip: data descriptor mismatch for \"a\""},
      {"descriptor size differs",
       described_zip(ZipDescriptor(fa.crc, a.size(), a.size()),
                     with(described, [](ZipFields& f) { f.usize += 1; })),
       "zip: data descriptor mismatch for \"a\""},
      {"narrow descriptor after a local Zip64 field",
       LayOutZip(ZipLocalHeader(zip64_local) + a + ZipDescriptor(fa.crc, a.size(), a.size()),
                 {ZipCentralHeader(described, 0)}),
       "zip: data descriptor mismatch for \"a\""},
      {"data runs into the directory",
       described_zip(ZipDescriptor(fa.crc, a.size(), a.size()),
                     with(described, [](ZipFields& f) { f.csize += 100; })),
       "zip: member overlaps the central directory"},
      {"local name runs into the directory",
       LayOutZip(ra.substr(0, 26) + std::string("\xff\x00", 2) + ra.substr(28),
                 {ZipCentralHeader(fa, 0)}),
       "zip: member overlaps the central directory"},
      {"entry points past the records",
       LayOutZip(ra, {ZipCentralHeader(fa, 0), ZipCentralHeader(fb, at_b)}),
       "zip: member overlaps the central directory"},
  };
}

}  // namespace zip_cases

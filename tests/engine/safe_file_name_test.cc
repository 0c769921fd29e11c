#include "engine/safe_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorin {
namespace {

struct Case {
  std::string name;
  std::string want;
};

TEST(SafeFileNameTest, KeepsOnlyTheLastElementWithoutControlOrBidiCharacters) {
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"Ünïcødé 名前.txt", "Ünïcødé 名前.txt"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/cron.d/job", "job"},
      {"..\\..\\Windows\\evil.dll", "evil.dll"},
      {"mixed/dir\\name.zip", "name.zip"},
      {"photos/", "photos"},
      {"a\nb\r\tc\x7f.txt", "abc.txt"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      {"c1\xc2\x85\xc2\x9f.txt", "c1.txt"},  // U+0085, U+009F
      // "invoice" + RLO + "fdp.exe" shows as "invoiceexe.pdf" unless removed.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u2066a\u2069\u200E\u200F\u202A\u202B\u202C\u202D\u2067\u2068b\u061C", "ab"},
      {"bad\xff\xfe.bin", "bad\uFFFD\uFFFD.bin"},
      {"zero\u200Bwidth", "zero\u200Bwidth"},  // not a direction mark: kept
      {" leading and trailing ", " leading and trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeFileName(c.name), c.want);
  }
}

TEST(SafeFileNameTest, FallsBackForEmptyAndDotNames) {
  for (std::string name : {"", ".", "..", "...", " . ", "/", "a/..", "x\\.", "\x01\x02", "\u202E",
                           "dir/\u200E/", ".\x01."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SafeFileName(name), kFallbackFileName);
  }
}

// What Windows refuses in a name is made valid, on every system.
TEST(SafeFileNameTest, NamesWindowsRefusesBecomeValid) {
  const Case cases[] = {
      {"na<me>&\"x.bin", "na_me_&_x.bin"},
      {"a:b|c?d*e.txt", "a_b_c_d_e.txt"},
      {"dots and spaces. . .", "dots and spaces"},
      {"name.txt.", "name.txt"},
      {"trailing ", "trailing"},
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Nul.tar.gz", "Nul_.tar.gz"},
      {"aux .txt", "aux_ .txt"},
      {"PRN", "PRN_"},
      {"com1", "com1_"},
      {"LPT9.log", "LPT9_.log"},
      {"COM0", "COM0_"},
      {"com\u00B9.txt", "com\u00B9_.txt"},
      {"CON.", "CON_"},
      {"dir/aux", "aux_"},
      // Device names only as the whole part before the first dot.
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"lpt", "lpt"},
      {"my.con", "my.con"},
      {"nul_x", "nul_x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeFileName(c.name), c.want);
  }
  // A long name whose cut leaves spaces and then a device name.
  EXPECT_EQ(SafeFileName("con" + std::string(300, ' ') + "x"), "con_");
  EXPECT_EQ(SafeFileName(std::string(300, ' ') + "x"), kFallbackFileName);
}

TEST(SafeFileNameTest, ShortensLongNamesAtCharacterBoundaryKeepingTheExtension) {
  // 300 ASCII bytes + ".pdf": stem cut to 251 bytes.
  std::string got = SafeFileName(std::string(300, 'a') + ".pdf");
  EXPECT_EQ(got, std::string(251, 'a') + ".pdf");

  // Two-byte characters: 251 is odd, so the cut backs off to 250 bytes.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ä";
  got = SafeFileName(umlauts + ".txt");
  EXPECT_EQ(got.size(), 254u);
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  EXPECT_EQ(got.substr(0, 250), umlauts.substr(0, 250));

  // Four-byte characters, no extension.
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\U0001F600";
  got = SafeFileName(emoji);
  EXPECT_EQ(got, emoji.substr(0, 252));

  // An "extension" too long to keep is cut like the rest.
  got = SafeFileName("x." + std::string(400, 'e'));
  EXPECT_EQ(got, "x." + std::string(253, 'e'));

  // Exactly 255 bytes stays as it is.
  std::string exact = std::string(251, 'b') + ".png";
  EXPECT_EQ(SafeFileName(exact), exact);
}

}  // namespace
}  // namespace velmorin

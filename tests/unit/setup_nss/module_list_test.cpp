/*
 * Checks how NSS's module listing is read and what is concluded from it. read_module_list turns
 * the raw text into pairs of name and library; find_standing takes such pairs and tells whether a
 * wanted library is listed already, whether its name is held by another library, or neither. The
 * first two tests are tables of texts and lists, while the third makes real files in a temporary
 * home, because libraries are compared as files and not only as spelled paths.
 */
#include "pkcs11/setup_nss/module_list.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace tavolet::setup_nss {

// GoogleTest finds this function through the namespace of its argument, and that lookup does not
// enter an unnamed namespace, so it has to stay above the one below. Failed comparisons then print
// names and libraries.
void PrintTo(const ListedModule& m, std::ostream* out) { *out << "{" << m.name << ", " << m.library << "}"; }

namespace {

// The internal module's line as NSS 3.87's modutil prints it.
const std::string internal =
    R"nss(library= name="NSS Internal PKCS #11 Module" NSS="Flags=internal,critical trustOrder=75 cipherOrder=100 )nss"
    R"nss(slotParams=(1={slotFlags=[ECC,RSA,DSA,DH,RC2,RC4,DES,RANDOM,SHA1,MD5,MD2,SSL,TLS,AES,Camellia,SEED,SHA256,)nss"
    R"nss(SHA512] askpw=any timeout=30})" parameters="configdir=sql:/home/ada/.pki/nssdb certPrefix= keyPrefix= )nss"
    R"nss(secmod=secmod.db flags=readOnly "
)nss";

TEST(ReadModuleList, ReadsNamesAndLibrariesInNssSyntax) {
  const ListedModule nss{"NSS Internal PKCS #11 Module", ""};
  struct Case {
    const char* what;
    std::string rawlist;
    std::vector<ListedModule> expected;
  };
  const Case cases[] = {
      {"nothing printed", "", {}},
      {"a new database", internal, {nss}},
      {"a module added by modutil",
       internal + "\n" + R"(library="/usr/lib/x86_64-linux-gnu/pkcs11/libtavolet-pkcs11.so" name="Tavolet")" + "\n\n",
       {nss, {"Tavolet", "/usr/lib/x86_64-linux-gnu/pkcs11/libtavolet-pkcs11.so"}}},
      {"quotes escaped with a backslash",
       R"(library="/tmp/we ird/a\"b'c/m od.so" name="Tav \"x\" y")" "\n",
       {{"Tav \"x\" y", "/tmp/we ird/a\"b'c/m od.so"}}},
      {"bare values, name first", "name=Tavolet library=/opt/t/libtavolet-pkcs11.so\n",
       {{"Tavolet", "/opt/t/libtavolet-pkcs11.so"}}},
      {"every kind of bracket, a flag without a value, CRLF",
       "name='My phone' flag library=</a b/m.so> NSS={x=[1] y=\"2\"} parameters=(a b)\r\n"
       "name=(Other one) library=[/c/d.so]\r\n",
       {{"My phone", "/a b/m.so"}, {"Other one", "/c/d.so"}}},
      {"a backslash in a bare value", R"(name=A\ B library=/x\\y.so)", {{"A B", "/x\\y.so"}}},
      {"a line break inside a quoted value", "name=\"Two\nlines\" library=\"/l.so\"\nname=Next\n",
       {{"Two\nlines", "/l.so"}, {"Next", ""}}},
      {"lines without a name left out", "library=/lone.so\n\n   \nname=Kept\n", {{"Kept", ""}}},
      {"an unclosed quote ends with the text", "name=\"Open library=/x.so", {{"Open library=/x.so", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_module_list(c.rawlist), c.expected) << c.what;
  }
}

TEST(FindStanding, TellsListedUnderAnyNameFromNameHeldFromAbsent) {
  // Both paths end in the same file name and differ only in directory, so a comparison by file
  // name alone would fail the table.
  const std::string ours = "/usr/lib/x86_64-linux-gnu/pkcs11/libtavolet-pkcs11.so";
  const std::string other = "/home/ada/.local/lib/tavolet/libtavolet-pkcs11.so";
  const ListedModule nss{"NSS Internal PKCS #11 Module", ""};
  struct Case {
    const char* what;
    std::vector<ListedModule> modules;
    Standing expected;
  };
  // The library counts before the name. With "Tavolet" naming another file and "Mine" naming ours,
  // the answer is AlreadyListed, although the entry holding the name comes first.
  const Case cases[] = {
      {"nothing listed", {}, NotListed{}},
      {"only NSS's own module", {nss}, NotListed{}},
      {"another module under another name", {nss, {"OpenSC", "/usr/lib/opensc-pkcs11.so"}}, NotListed{}},
      {"ours as Tavolet", {nss, {"Tavolet", ours}}, AlreadyListed{"Tavolet"}},
      {"ours under another name", {nss, {"My phone", ours}}, AlreadyListed{"My phone"}},
      {"Tavolet naming another library", {nss, {"Tavolet", other}}, NameHeld{other}},
      {"ours under another name beside Tavolet naming another", {{"Tavolet", other}, {"Mine", ours}},
       AlreadyListed{"Mine"}},
      {"the name compared exactly", {{"tavolet", other}, {"Tavolet ", other}}, NotListed{}},
  };
  for (const auto& c : cases) {
    Standing found = find_standing(c.modules, "Tavolet", ours);
    // Stops the test on a different alternative, as std::get on the expected value below would
    // otherwise throw.
    ASSERT_EQ(found.index(), c.expected.index()) << c.what;
    if (auto* listed = std::get_if<AlreadyListed>(&found)) {
      EXPECT_EQ(listed->name, std::get<AlreadyListed>(c.expected).name) << c.what;
    }
    if (auto* held = std::get_if<NameHeld>(&found)) {
      EXPECT_EQ(held->library, std::get<NameHeld>(c.expected).library) << c.what;
    }
  }
}

TEST(FindStanding, CountsAnotherPathToTheSameFileAsTheSameLibrary) {
  testing::TempHome home;
  auto module = home.path() / "lib" / "libtavolet-pkcs11.so";
  std::filesystem::create_directories(module.parent_path());
  // The temporary stream closes at the end of this statement, so the contents are written before
  // the file is copied.
  std::ofstream(module) << "module";
  // The link's target is relative and resolves from the directory that holds the link, so lib64
  // leads to lib beside it.
  std::filesystem::create_directory_symlink("lib", home.path() / "lib64");
  auto through_link = (home.path() / "lib64" / "libtavolet-pkcs11.so").string();
  auto copy = home.path() / "copy.so";
  std::filesystem::copy_file(module, copy);

  auto standing = find_standing({{"Tavolet", through_link}}, "Tavolet", module);
  ASSERT_TRUE(std::holds_alternative<AlreadyListed>(standing));
  EXPECT_EQ(std::get<AlreadyListed>(standing).name, "Tavolet");

  // The copy has the same bytes but is a file of its own, so equal contents must not count as the
  // same library.
  standing = find_standing({{"Tavolet", copy.string()}}, "Tavolet", module);
  ASSERT_TRUE(std::holds_alternative<NameHeld>(standing)) << "a copy is another library";
}

}  // namespace
}  // namespace tavolet::setup_nss

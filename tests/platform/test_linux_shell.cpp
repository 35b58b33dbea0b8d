/*
 * Exercises the Linux platform layer: locale mapping, code page conversion, a registry kept in an
 * ini file, version notes in programs, instance locks, raw reads and SCSI results. Tests that need
 * a whole platform build it over a temporary folder, which keeps its configuration, lock and
 * device paths away from the real system. Two platforms built over the same folder share its
 * files, and that is how values are shown to outlive an instance. The folder object is declared
 * before the platform, so it is destroyed after it. Conversions and result mappings are called
 * directly, mostly from tables of cases.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/picturepackage.h"
#include "platform/linux/codepage.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/registry_ini.h"
#include "platform/linux/version_note.h"

// Puts the version into this test executable itself. The VersionNote test reads it back from the
// running program, so the four numbers here and the ones expected there must change together.
KV_EMBED_VERSION(2, 0, 0, 3);

namespace fs = std::filesystem;

namespace {

// Owns a directory for the length of a test and deletes it with its contents on scope exit. The
// random number in the name keeps runs side by side from sharing files.
struct TempFolder {
    TempFolder() : path(fs::temp_directory_path() / ("kv_shell_" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path);
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

// Points each configured path below the given folder; the subfolders are not created here, so a
// test can put something else in their place first. One locale serves for both messages and
// character type.
std::unique_ptr<platform::Platform> platformIn(const fs::path& folder, const std::string& locale = "en_US.UTF-8") {
    linuxplat::LinuxOptions o;
    o.roots = {folder / "sys", folder / "dev", folder / "udev", folder / "mountinfo"};
    o.home = folder / "home";
    o.configHome = folder / "config";
    o.runtimeDir = folder / "run";
    o.messagesLocale = o.ctypeLocale = locale;
    return linuxplat::createLinuxPlatform(o);
}

// The code page follows language and region, not the encoding suffix: zh_CN.UTF-8 still gives 936.
// An unlisted region takes its language's usual code, as de_AT gives 0407, and an unknown, empty
// or C locale ends at US English, 0409 with 1252.
TEST(LocaleMapping, GivesTheWindowsLanguageCodeAndCodePage) {
    struct Case {
        const char* locale;
        const char16_t* code;
        uint32_t codePage;
    };
    const Case cases[] = {
        {"zh_TW.UTF-8", u"0404", 950}, {"zh_TW.Big5", u"0404", 950}, {"zh_HK.UTF-8", u"0404", 950},
        {"zh_CN.UTF-8", u"0804", 936}, {"zh_CN.GBK", u"0804", 936},  {"zh_SG", u"0804", 936},
        {"en_US.UTF-8", u"0409", 1252}, {"en_GB.UTF-8", u"0809", 1252}, {"en_IE", u"0409", 1252},
        {"de_DE.UTF-8@euro", u"0407", 1252}, {"de_AT", u"0407", 1252}, {"ja_JP.UTF-8", u"0411", 932},
        {"ru_RU.UTF-8", u"0419", 1251}, {"C", u"0409", 1252}, {"POSIX", u"0409", 1252},
        {"C.UTF-8", u"0409", 1252}, {"", u"0409", 1252}, {"xx_YY", u"0409", 1252},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linuxplat::languageCodeFor(c.locale), c.code) << c.locale;
        EXPECT_EQ(linuxplat::codePageFor(c.locale), c.codePage) << c.locale;
    }
}

// The language value is computed from the locale, with nothing written to the registry beforehand.
// Lookup ignores letter case and a trailing backslash in the key, while a different value name
// under the same key yields nothing.
TEST(LocaleMapping, ReachesTheToolsAsTheRegistryLanguageValue) {
    TempFolder t;
    auto p = platformIn(t.path, "zh_TW.UTF-8");
    EXPECT_EQ(p->readRegistryString(platform::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language\\",
                                    u"Default"),
              u"0404");
    EXPECT_EQ(p->readRegistryString(platform::Hive::LocalMachine, u"system\\currentcontrolset\\control\\nls\\language",
                                    u"DEFAULT"),
              u"0404");
    EXPECT_FALSE(p->readRegistryString(platform::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language\\",
                                       u"InstallLanguage"));
    EXPECT_EQ(p->ansiCodePage(), 950u);
    EXPECT_EQ(platformIn(t.path, "zh_CN.UTF-8")->ansiCodePage(), 936u);
}

TEST(CodePages, RoundTripBig5GbkAndLatin) {
    struct Case {
        uint32_t codePage;
        std::string bytes;
        std::u16string text;
    };
    // Each row must survive in both directions. In the 950 row, the six bytes before the dot are
    // three double-byte characters. In 1252 the byte 0x80 is the euro sign, which tells it apart
    // from plain Latin-1.
    const Case cases[] = {
        {950, "\xA4\xA4\xA4\xE5\xC0\xC9.iso", u"中文檔.iso"},
        {936, "\xD6\xD0\xCE\xC4\xB5\xB5.iso", u"中文档.iso"},
        {1252, "Caf\xE9 \x80", u"Café €"},
        {1252, "", u""},
    };
    for (const auto& c : cases) {
        linuxplat::CodePage cp(c.codePage);
        // Stops here when the converter could not be set up, since the comparisons below would
        // then say nothing about the mapping.
        ASSERT_TRUE(cp.usable()) << c.codePage;
        EXPECT_EQ(cp.toWide(c.bytes), c.text) << c.codePage;
        EXPECT_EQ(cp.toAnsi(c.text), c.bytes) << c.codePage;
    }
}

TEST(CodePages, ReplaceWhatTheyCannotConvert) {
    linuxplat::CodePage big5(950), latin(1252);
    // A lone lead byte and an invalid trail byte; the text around them survives.
    EXPECT_EQ(big5.toWide("a\xA4"), u"a\uFFFD");
    // The literal is split because a hex escape takes in as many hex digits as follow; without the
    // gap, the b would be read as part of the last escape. Each bad byte gives its own replacement
    // character.
    EXPECT_EQ(big5.toWide("a\xFF\xFF" "b"), u"a\uFFFD\uFFFDb");
    EXPECT_EQ(latin.toAnsi(u"a中b"), "a?b");
    EXPECT_EQ(latin.toAnsi(u"x\U0001F600y"), "x?y");                    // one '?' for a surrogate pair
    // The unit is appended as a number because a universal character name may not denote a
    // surrogate.
    EXPECT_EQ(latin.toAnsi(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x?y");  // unpaired
    EXPECT_EQ(latin.toWide("\x81"), u"\u0081");                        // unassigned, passed through
    EXPECT_EQ(linuxplat::fromUtf8("\xE4\xB8\xAD"), u"中");
    EXPECT_EQ(linuxplat::toUtf8(u"中"), "\xE4\xB8\xAD");
}

// The inner block destroys the first platform before the second is built, so what the second reads
// must have come from the file.
TEST(RegistryIni, KeepsUserValuesAcrossInstances) {
    TempFolder t;
    const std::u16string key = u"Software\\Slabwise\\";
    {
        auto p = platformIn(t.path);
        EXPECT_FALSE(p->readRegistryString(platform::Hive::CurrentUser, key, u"License2.0.0.3"));
        EXPECT_TRUE(p->writeRegistryString(platform::Hive::CurrentUser, key, u"License2.0.0.3", u"Agree"));
        // The value holds an equals sign, a line break, a backslash and a non-ASCII character,
        // which would break a plain name=value line if stored without escaping.
        EXPECT_TRUE(p->writeRegistryString(platform::Hive::CurrentUser, key, u"Note", u"a=b\nline 2 \\ 中"));
        EXPECT_TRUE(p->writeRegistryString(platform::Hive::CurrentUser, u"Software\\Other", u"License2.0.0.3", u"x"));
        // Value names compare without case, so this replaces the earlier Agree instead of adding a
        // second entry. The same name under Software\Other keeps its own value.
        EXPECT_TRUE(p->writeRegistryString(platform::Hive::CurrentUser, key, u"license2.0.0.3", u"Agree again"));
        // The local machine hive refuses writes, and the later read there must not find the user's
        // value of the same name either.
        EXPECT_FALSE(p->writeRegistryString(platform::Hive::LocalMachine, key, u"X", u"y"));
    }
    auto p = platformIn(t.path);
    EXPECT_EQ(p->readRegistryString(platform::Hive::CurrentUser, u"\\software\\slabwise", u"LICENSE2.0.0.3"), u"Agree again");
    EXPECT_EQ(p->readRegistryString(platform::Hive::CurrentUser, key, u"Note"), u"a=b\nline 2 \\ 中");
    EXPECT_EQ(p->readRegistryString(platform::Hive::CurrentUser, u"Software\\Other", u"License2.0.0.3"), u"x");
    EXPECT_FALSE(p->readRegistryString(platform::Hive::LocalMachine, key, u"License2.0.0.3"));
    EXPECT_TRUE(fs::exists(t.path / "config/kvtools/registry.ini"));
}

TEST(RegistryIni, WriteFailsWhenTheFolderCannotBeMade) {
    TempFolder t;
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // whatever rights the user has. The unnamed stream closes at the end of the statement, which
    // puts the text on disk before the next step.
    std::ofstream(t.path / "blocker") << "a file where the folder should be";
    linuxplat::IniRegistry registry(t.path / "blocker" / "registry.ini");
    EXPECT_FALSE(registry.write(u"HKEY_CURRENT_USER\\K", u"v", u"d"));
    // A failed write must not linger in memory: reading the value afterwards finds nothing.
    EXPECT_FALSE(registry.read(u"HKEY_CURRENT_USER\\K", u"v"));
}

// The temporary file of a write is made new: a link planted under its name is neither
// written through nor renamed into the file's place.
TEST(RegistryIni, AWriteDoesNotFollowALinkPlantedAsItsTemporaryFile) {
    TempFolder t;
    const fs::path file = t.path / "registry.ini";
    std::ofstream(t.path / "victim") << "keep";
    fs::path temporary = file;
    // Appends to the file name rather than adding a path component, so process 4242 gives
    // registry.ini.tmp4242. This has to match the name the registry picks for its temporary file;
    // otherwise the link would lie unused and the checks would pass without testing anything.
    temporary += ".tmp" + std::to_string(::getpid());
    fs::create_symlink(t.path / "victim", temporary);
    linuxplat::IniRegistry registry(file);
    EXPECT_TRUE(registry.write(u"HKEY_CURRENT_USER\\K", u"v", u"d"));
    std::ifstream victim(t.path / "victim");
    // Three outcomes are checked: the link's target keeps its text, the final file is a regular
    // one, and the value was still stored.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(registry.read(u"HKEY_CURRENT_USER\\K", u"v"), u"d");
}

TEST(VersionNote, IsReadBackFromABuiltProgram) {
    TempFolder t;
    auto p = platformIn(t.path);
    EXPECT_EQ(p->fileVersion(p->programFile()), (std::array<uint16_t, 4>{2, 0, 0, 3}));
    // The version text function takes no platform argument, so p is made the current one for the
    // rest of the test.
    platform::ScopedPlatform scoped(*p);
    EXPECT_EQ(kv::getFileVersionText(p->programFile()), u"2.0.0.3");

    // The same program without its note, a text file, a cut-off program and no file at all.
    fs::path exe = linuxplat::toUtf8(p->programFile());
    fs::path stripped = t.path / "stripped";
    // Removes just the section that holds the note, leaving an otherwise ordinary executable. The
    // quotes keep paths with spaces in one piece.
    std::string command = "objcopy --remove-section=.kv_version '" + exe.string() + "' '" + stripped.string() + "'";
    // Must stop the test on failure: a missing output file also has no version, so the loop below
    // would pass without ever looking at a stripped program.
    ASSERT_EQ(std::system(command.c_str()), 0) << "objcopy (binutils) is needed";
    std::ofstream(t.path / "text") << "#!/bin/sh\necho hi\n";
    fs::copy_file(exe, t.path / "cut");
    // At 200 bytes the ELF header is still whole, but the offsets in it point beyond the end of
    // the file, so the reader has to check them against the real size.
    fs::resize_file(t.path / "cut", 200);
    for (const char* name : {"stripped", "text", "cut", "missing"}) {
        std::u16string path = linuxplat::fromUtf8((t.path / name).string());
        EXPECT_FALSE(p->fileVersion(path)) << name;
        EXPECT_EQ(kv::getFileVersionText(path), u"") << name;
    }
}

TEST(VersionNote, ProgramVersionComesFromTheBuild) {
    // Being constexpr, this proves that parsing works at compile time, as the static_assert needs.
    // The later call shows that absent parts become zero: 2.1 gives 2, 1, 0, 0.
    constexpr auto parts = linuxplat::parseVersion("12.3.0.45");
    static_assert(parts[0] == 12 && parts[1] == 3 && parts[2] == 0 && parts[3] == 45);
    EXPECT_EQ(linuxplat::parseVersion("2.1"), (std::array<uint16_t, 4>{2, 1, 0, 0}));
}

TEST(ShellServices, TemplatesFolderFollowsUserDirs) {
    TempFolder t;
    fs::path home = t.path / "home", config = t.path / "config";
    // Asked before the config folder exists, so a missing user-dirs.dirs must lead to the default
    // below home.
    EXPECT_EQ(linuxplat::xdgTemplatesFolder(home, config), home / "Templates");
    fs::create_directories(config);
    struct Case {
        const char* line;
        fs::path expected;
    };
    // $HOME stands for the home passed in, not the environment's. An absolute path is taken as it
    // is, a relative one is ignored in favour of the default, and an entry for another folder has
    // no effect.
    const Case cases[] = {
        {"XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"", home / "Vorlagen"},
        {"# comment\nXDG_TEMPLATES_DIR=\"/srv/tpl\"", "/srv/tpl"},
        {"XDG_TEMPLATES_DIR=\"$HOME\"", home},
        {"XDG_TEMPLATES_DIR=relative", home / "Templates"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", home / "Templates"},
    };
    for (const auto& c : cases) {
        // Opening truncates the file, so each case sees just its own text, and the temporary
        // stream is closed before the lookup reads it.
        std::ofstream(config / "user-dirs.dirs") << c.line << "\n";
        EXPECT_EQ(linuxplat::xdgTemplatesFolder(home, config), c.expected) << c.line;
    }
}

TEST(ShellServices, InstanceGuardHoldsTheNameUntilReleased) {
    TempFolder t;
    auto p = platformIn(t.path);
    auto first = p->acquireInstance(u"Slabwise.exe");
    ASSERT_TRUE(first);
    // The refusal must hold inside one process as well, where classic fcntl record locks do not
    // conflict with each other.
    EXPECT_FALSE(p->acquireInstance(u"Slabwise.exe"));
    EXPECT_TRUE(p->acquireInstance(u"Kilnstick.exe"));
    // Destroying the guard frees the name. The guards returned inside the EXPECT lines are
    // temporaries and let go at the end of their statement, so they do not block later calls.
    first.reset();
    EXPECT_TRUE(p->acquireInstance(u"Slabwise.exe"));
    EXPECT_TRUE(p->acquireInstance(u"../../escape"));
    EXPECT_FALSE(fs::exists(t.path / "escape.lock"));

    // Only another holder refuses the name: a lock that cannot be made lets the program run.
    TempFolder broken;
    std::ofstream(broken.path / "run") << "a file, not a folder";
    auto unlockable = platformIn(broken.path);
    EXPECT_TRUE(unlockable->acquireInstance(u"Slabwise.exe"));

    // A lock folder others may write into is made this user's alone before it is used.
    TempFolder open;
    fs::create_directories(open.path / "run");
    // Set explicitly because the process umask would narrow the mode given at creation. The folder
    // starts at 0777 and must end at 0700.
    fs::permissions(open.path / "run", fs::perms::all);
    auto guarded = platformIn(open.path);
    auto held = guarded->acquireInstance(u"Slabwise.exe");
    ASSERT_TRUE(held);
    EXPECT_EQ(fs::status(open.path / "run").permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_FALSE(guarded->acquireInstance(u"Slabwise.exe"));
}

TEST(ShellServices, OsVersionAndErrors) {
    TempFolder t;
    auto p = platformIn(t.path);
    auto v = p->osVersion();
    ASSERT_TRUE(v);
    // Folds both numbers into one comparison: 5 * 10 + 1 is 51, for version 5.1.
    EXPECT_EQ(v->major * 10 + v->minor, 51u);  // no rights raised from a manifest: the tools probe
    EXPECT_EQ(linuxplat::errorFromErrno(ENOENT), platform::kErrorFileNotFound);
    EXPECT_EQ(linuxplat::errorFromErrno(EACCES), platform::kErrorAccessDenied);
    EXPECT_EQ(linuxplat::errorFromErrno(ENOMEDIUM), platform::kErrorNotReady);
    EXPECT_EQ(linuxplat::errorFromErrno(EIO), platform::kErrorIoDevice);
    auto missing = p->open(linuxplat::fromUtf8((t.path / "none.iso").string()), platform::Access::Read,
                           platform::Share::Read, false);
    EXPECT_FALSE(missing.handle);
    EXPECT_EQ(missing.error, platform::kErrorFileNotFound);
}

// Running into the end of the file is a success with a smaller count, so callers have to look at
// the count as well as at ok.
TEST(ShellServices, RawReadsAreShortAtTheEnd) {
    TempFolder t;
    std::ofstream(t.path / "disc.iso", std::ios::binary) << std::string(3000, 'x');
    auto p = platformIn(t.path);
    auto r = p->open(linuxplat::fromUtf8((t.path / "disc.iso").string()), platform::Access::Read, platform::Share::Read,
                     false);
    ASSERT_TRUE(r.handle);
    std::vector<uint8_t> buffer(2048);
    uint32_t got = 0;
    EXPECT_TRUE(r.handle->read(2048, buffer.data(), 2048, got).ok);
    // The file has 3000 bytes and the read starts at 2048, leaving 952.
    EXPECT_EQ(got, 952u);
    EXPECT_TRUE(r.handle->read(4096, buffer.data(), 2048, got).ok);
    // Starting beyond the end still succeeds. The count held 952 before the call, so zero shows
    // that it is written even when nothing is read.
    EXPECT_EQ(got, 0u);
}

// The core counts a try as done exactly when the pass-through says ok, so any failure
// the request comes back with must not read as success.
TEST(ScsiPassThrough, OnlyACompletedCommandIsOk) {
    // One finished request and the result it must give. The masked status is the SCSI status
    // shifted right by one, so 0x18 goes with 0x0C.
    struct Case {
        const char* what;
        uint8_t status, masked;
        uint16_t host, driver;
        std::vector<uint8_t> sense;
        bool ok;
        uint32_t error;
    };
    // Sense key 1, recovered error, turns a check condition into success; other keys, or sense too
    // short to hold one, stay failures. Driver status 0x08 merely says that sense data is present,
    // so it must not count as an error by itself. Timeouts from host or driver get their own error
    // code, even though the SCSI status is zero. Several rows put a 1 in the byte that is not the
    // key, or a different value there, to catch reading the wrong one.
    const Case cases[] = {
        {"good", 0x00, 0x00, 0, 0, {}, true, 0},
        {"check condition, medium error", 0x02, 0x01, 0, 0x08, {0x70, 0, 0x03, 0, 0, 0, 0, 10}, false,
         platform::kErrorIoDevice},
        {"check condition, descriptor sense", 0x02, 0x01, 0, 0x08, {0x72, 0x05, 0x24, 0}, false,
         platform::kErrorIoDevice},
        // Descriptor-format sense holds its key in byte 1, fixed format in byte 2.
        {"descriptor sense, illegal request", 0x02, 0x01, 0, 0x08, {0x72, 0x05, 0x00, 0}, false,
         platform::kErrorIoDevice},
        {"descriptor sense, recovered error", 0x02, 0x01, 0, 0x08, {0x72, 0x01, 0x05, 0}, true, 0},
        {"deferred descriptor sense, recovered", 0x02, 0x01, 0, 0x08, {0x73, 0x01, 0x03, 0}, true, 0},
        {"fixed sense, key in byte 2", 0x02, 0x01, 0, 0x08, {0x70, 0x01, 0x05, 0, 0, 0, 0, 10}, false,
         platform::kErrorIoDevice},
        {"check condition, no sense read", 0x02, 0x01, 0, 0, {}, false, platform::kErrorIoDevice},
        {"recovered error", 0x02, 0x01, 0, 0x08, {0x70, 0, 0x01, 0, 0, 0, 0, 10}, true, 0},
        {"sense cut short", 0x02, 0x01, 0, 0x08, {0x70, 0}, false, platform::kErrorIoDevice},
        {"busy", 0x08, 0x04, 0, 0, {}, false, platform::kErrorIoDevice},
        {"reservation conflict", 0x18, 0x0C, 0, 0, {}, false, platform::kErrorIoDevice},
        {"host timeout", 0x00, 0x00, 0x03, 0, {}, false, platform::kErrorSemTimeout},
        {"driver timeout", 0x00, 0x00, 0, 0x06, {}, false, platform::kErrorSemTimeout},
        {"device gone", 0x00, 0x00, 0x01, 0, {}, false, platform::kErrorIoDevice},
        {"driver error", 0x00, 0x00, 0, 0x04, {}, false, platform::kErrorIoDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied because the header takes a pointer to mutable bytes and the case is const. The
        // copy has to live until the result is computed.
        std::vector<uint8_t> sense = c.sense;
        sg_io_hdr_t io{};
        io.status = c.status;
        io.masked_status = c.masked;
        io.host_status = c.host;
        io.driver_status = c.driver;
        io.sbp = sense.empty() ? nullptr : sense.data();
        // The number of sense bytes actually written bounds what may be read: in the row with two
        // bytes, the key's place at byte 2 is already outside.
        io.sb_len_wr = static_cast<uint8_t>(sense.size());
        io.mx_sb_len = static_cast<uint8_t>(sense.size());
        platform::IoResult r = linuxplat::sgIoResult(io);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

}  // namespace

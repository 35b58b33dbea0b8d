// Start-up's cleaning of the tool folder: plain files and links go, subfolders stay, and
// a folder that is a link or belongs to someone else is not touched at all, nor trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <QString>

#include "ui/toolfolder.h"

namespace {

namespace fs = std::filesystem;

class ToolFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("kv-toolfolder-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    static void put(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

    fs::path root;
};

TEST_F(ToolFolder, FilesAndLinksGoSubfoldersAndLinkTargetsStay) {
    const fs::path tool = root / "Kilnstick";
    put(tool / "old.bin");
    fs::permissions(tool / "old.bin", fs::perms::owner_read);
    put(tool / "keep" / "inside.txt");
    put(root / "elsewhere.txt");
    fs::create_symlink(root / "elsewhere.txt", tool / "link.txt");
    ASSERT_EQ(::mkfifo((tool / "pipe").c_str(), 0600), 0);

    EXPECT_TRUE(ui::isOwnFolder(q(tool)));
    EXPECT_TRUE(ui::removeFolderFiles(q(tool)));
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(tool)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep"});
    EXPECT_TRUE(fs::exists(tool / "keep" / "inside.txt"));
    EXPECT_TRUE(fs::exists(root / "elsewhere.txt"));

    EXPECT_TRUE(ui::removeFolderFiles(q(root / "not-made-yet")));
    EXPECT_FALSE(ui::isOwnFolder(q(root / "not-made-yet")));
}

// Links inside the tool folder go by themselves, whatever they point to: a link to a
// folder is not followed into (the folder's files stay), a dangling link goes too, and a
// link to a folder never counts as a subfolder that stays.
TEST_F(ToolFolder, LinksToFoldersAndDanglingLinksGoWithoutBeingFollowed) {
    const fs::path tool = root / "Kilnstick";
    put(root / "precious" / "work.txt");
    put(root / "precious" / "deeper" / "more.txt");
    fs::create_directories(tool);
    fs::create_directory_symlink(root / "precious", tool / "to-folder");
    fs::create_symlink(root / "gone", tool / "dangling");
    fs::create_directory_symlink(root / "gone-folder", tool / "dangling-folder");
    fs::create_symlink("../precious/work.txt", tool / "relative");
    const std::map<std::string, std::string> before = {{"deeper/more.txt", "x"}, {"work.txt", "x"}};

    EXPECT_TRUE(ui::removeFolderFiles(q(tool)));
    EXPECT_TRUE(fs::is_empty(tool));
    std::map<std::string, std::string> left;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "precious"))
        if (e.is_regular_file()) left[fs::relative(e.path(), root / "precious").string()] = "x";
    EXPECT_EQ(left, before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "gone")));
}

// A tool folder that is a dangling link is refused like any link: nothing is made where
// it points, and it is not taken for a folder not made yet.
TEST_F(ToolFolder, AToolFolderThatIsADanglingLinkIsRefused) {
    fs::create_directories(root / "Templates");
    fs::create_directory_symlink(root / "nowhere", root / "Templates" / "Kilnstick");
    EXPECT_FALSE(ui::removeFolderFiles(q(root / "Templates" / "Kilnstick")));
    EXPECT_FALSE(ui::isOwnFolder(q(root / "Templates" / "Kilnstick")));
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

// A tool folder that is a link would have the cleaning delete the files of the folder it
// points to.
TEST_F(ToolFolder, AFolderThatIsALinkIsRefused) {
    put(root / "victim" / "thesis.odt");
    fs::create_directories(root / "Templates");
    fs::create_directory_symlink(root / "victim", root / "Templates" / "Kilnstick");
    EXPECT_FALSE(ui::removeFolderFiles(q(root / "Templates" / "Kilnstick")));
    EXPECT_FALSE(ui::isOwnFolder(q(root / "Templates" / "Kilnstick")));
    EXPECT_TRUE(fs::exists(root / "victim" / "thesis.odt"));
}

TEST_F(ToolFolder, AFolderOfAnotherUserIsRefused) {
    const fs::path tool = root / "Kilnstick";
    put(tool / "theirs.bin");
    if (::chown(tool.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "only a privileged user can give a folder away";
    EXPECT_FALSE(ui::removeFolderFiles(q(tool)));
    EXPECT_FALSE(ui::isOwnFolder(q(tool)));
    EXPECT_TRUE(fs::exists(tool / "theirs.bin"));
}

}  // namespace

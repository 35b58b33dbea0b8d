// Kilnstick's built-in texts. Columns: traditional Chinese, English, simplified Chinese.
#include "resources/kilnstick_language.h"

#include <array>

namespace kv {
namespace {

constexpr std::array<LanguageEntry, kKilnstickLanguageRows> kEntries{{
    {u"KILNSTICKUI01", {u"Kilnstick", u"Kilnstick", u"Kilnstick"}},
    {u"KILNSTICKUI02", {u"燒錄映像檔", u"Burn Image", u"刻录镜像"}},
    {u"KILNSTICKUI03", {u"複製 CD/DVD", u"Copy CD/DVD", u"复制 CD/DVD"}},
    {u"KILNSTICKUI04", {u"燒錄資料光碟", u"Burn Data CD/DVD", u"刻录数据光盘"}},
    {u"KILNSTICKUI05", {u"儲存 ISO 映像檔", u"Save ISO Image", u"保存 ISO 镜像"}},
    {u"KILNSTICKUI06", {u"將映像檔（.iso）燒錄到 REVA", u"Burn the image file('.iso') to REVA",
                        u"将镜像文件（.iso）刻录到 REVA"}},
    {u"KILNSTICKUI07", {u"將 CD/DVD 燒錄到 REVA", u"Burn the CD/DVD to REVA", u"将 CD/DVD 刻录到 REVA"}},
    {u"KILNSTICKUI08", {u"將資料夾或檔案燒錄到 REVA", u"Burn the folder or file to REVA",
                        u"将文件夹或文件刻录到 REVA"}},
    {u"KILNSTICKUI09", {u"將 REVA 儲存為映像檔（.iso）", u"Burn the REVA to image file('.iso')",
                        u"将 REVA 保存为镜像文件（.iso）"}},
    // The trailing blank separates the text from the drive letter that follows it.
    {u"KILNSTICKUI0A", {u"磁碟機 ", u"Driver Letter ", u"驱动器 "}},
    {u"KILNSTICKUI0B", {u"請選擇 REVA：", u"Please select REVA :", u"请选择 REVA："}},
    {u"KILNSTICKUI0C", {u"請選擇來源映像檔：", u"Please select source image file :", u"请选择源镜像文件："}},
    {u"KILNSTICKUI0D", {u"請選擇來源 CD/DVD：", u"Please select source CD/DVD :", u"请选择源 CD/DVD："}},
    {u"KILNSTICKUI0E", {u"請選擇來源資料夾：", u"Please select source folder :", u"请选择源文件夹："}},
    // Heads the save target, so the Chinese texts name no source.
    {u"KILNSTICKUI0F", {u"請選擇映像檔：", u"Please select source image file :", u"请选择镜像文件："}},
    {u"KILNSTICKUI0G", {u"來源檔案大小：", u"Source file size : ", u"源文件大小："}},
    {u"KILNSTICKUI0H", {u"來源光碟大小：", u"Source file size : ", u"源光盘大小："}},
    {u"KILNSTICKUI0I", {u"來源資料大小：", u"Source file size : ", u"源数据大小："}},
    {u"KILNSTICKUI0J", {u"REVA 標籤：", u"REVA Title:", u"REVA 卷标："}},
    {u"KILNSTICKUI0K", {u"燒錄", u"Burn", u"刻录"}},
    {u"KILNSTICKUI11", {u"多光碟：", u"Multi Disc :", u"多光盘："}},
    {u"KILNSTICKUI12", {u"多光碟燒錄", u"Bulti Burn", u"多光盘刻录"}},
    {u"KILNSTICKUI13", {u"燒錄映像檔", u"Burn Image", u"刻录镜像"}},
    {u"KILNSTICKUI14", {u"多光碟設定", u"Multi Disc Setting", u"多光盘设置"}},
    {u"KILNSTICKUI15", {u"將映像檔（.iso）燒錄到多片光碟。", u"Burn the image file('.iso') to multi disc.",
                        u"将镜像文件（.iso）刻录到多张光盘。"}},
    {u"KILNSTICKUI16", {u"設定預設載入的光碟。", u"Setting default inital image's pcs.", u"设置默认加载的光盘。"}},
    {u"KILNSTICKUI17", {u"第 1 片光碟", u"1st PCS", u"第 1 张光盘"}},
    {u"KILNSTICKUI18", {u"第 2 片光碟", u"2nd PCS", u"第 2 张光盘"}},
    {u"KILNSTICKUI19", {u"第 3 片光碟", u"3rd PCS", u"第 3 张光盘"}},
    {u"KILNSTICKUI1A", {u"第 4 片光碟", u"4th PCS", u"第 4 张光盘"}},
    {u"KILNSTICKUI1B", {u"第 5 片光碟", u"5th PCS", u"第 5 张光盘"}},
    {u"KILNSTICKUI1C", {u"第 6 片光碟", u"6th PCS", u"第 6 张光盘"}},
    {u"KILNSTICKUI1D", {u"設定", u"Setting", u"设置"}},
    {u"KILNSTICKMSG00", {u"權限不足", u"Insufficient privileges", u"权限不足"}},
    {u"KILNSTICKMSG04", {u"錯誤", u"Error", u"错误"}},
    {u"KILNSTICKMSG05", {u"燒錄設定", u"Burning config", u"刻录设置"}},
    {u"KILNSTICKMSG06", {u"燒錄失敗", u"Burning fail", u"刻录失败"}},
    {u"KILNSTICKMSG07", {u"燒錄成功", u"Burning Success", u"刻录成功"}},
    {u"KILNSTICKMSG08", {u"請選擇來源映像檔！", u"Please select source image file！", u"请选择源镜像文件！"}},
    {u"KILNSTICKMSG09", {u"請選擇來源資料夾或檔案！", u"Please select source folder or file！",
                         u"请选择源文件夹或文件！"}},
    {u"KILNSTICKMSG0A", {u"請選擇要儲存的檔案名稱！", u"Please select the save file name！",
                         u"请选择要保存的文件名！"}},
    {u"KILNSTICKMSG0B", {u"請選擇來源 CD/DVD！", u"Please select source CD/DVD！", u"请选择源 CD/DVD！"}},
    {u"KILNSTICKMSG0C", {u"請選擇 REVA！", u"Please select REVA！", u"请选择 REVA！"}},
    {u"KILNSTICKMSG0D", {u"確定要開始燒錄嗎？", u"Start burning？", u"确定要开始刻录吗？"}},
    {u"KILNSTICKMSG0E", {u"檔案已存在，是否覆寫？", u"File already exists, overwrite the file？",
                         u"文件已存在，是否覆盖？"}},
    {u"KILNSTICKMSG0F", {u"是", u"Yes", u"是"}},
    {u"KILNSTICKMSG0G", {u"否", u"No", u"否"}},
    {u"KILNSTICKMSG0H", {u"不支援！", u"Not support！", u"不支持！"}},
    {u"KILNSTICKMSG0I", {u"CD/DVD 已防寫！", u"CD/DVD Write protect!", u"CD/DVD 已写保护！"}},
    {u"KILNSTICKMSG0J", {u"讀取 REVA 錯誤！", u"Read REVA error！", u"读取 REVA 出错！"}},
    {u"KILNSTICKMSG0K", {u"讀取來源映像檔錯誤！", u"Read source image file error！", u"读取源镜像文件出错！"}},
    {u"KILNSTICKMSG0L", {u"讀取來源 CD/DVD 錯誤！", u"Read source CD/DVD error！", u"读取源 CD/DVD 出错！"}},
    {u"KILNSTICKMSG0M", {u"來源映像檔大於 REVA 的容量！", u"Source image size larger than REVA！",
                         u"源镜像文件大于 REVA 的容量！"}},
    {u"KILNSTICKMSG0N", {u"來源 CD/DVD 大於 REVA 的容量！", u"Source CD/DVD size larger than REVA！",
                         u"源 CD/DVD 大于 REVA 的容量！"}},
    {u"KILNSTICKMSG0O", {u"儲存檔案時發生讀寫錯誤！", u"Save the file to read and write errors！",
                         u"保存文件时发生读写错误！"}},
    {u"KILNSTICKMSG0P", {u"燒錄失敗！", u"Burning fail！", u"刻录失败！"}},
    {u"KILNSTICKMSG0Q", {u"燒錄成功！", u"Burning success！", u"刻录成功！"}},
    {u"KILNSTICKMSG0R", {u"請選擇來源映像檔及 REVA！", u"Please select source image file and REVA！",
                         u"请选择源镜像文件和 REVA！"}},
    {u"KILNSTICKMSG0S", {u"請選擇來源 CD/DVD 及 REVA！", u"Please select source CD/DVD and REVA！",
                         u"请选择源 CD/DVD 和 REVA！"}},
    {u"KILNSTICKMSG0T", {u"來源與所選的 REVA 不可相同！", u"Soure file and selected REVA can't be the same！",
                         u"源与所选的 REVA 不能相同！"}},
    // Followed by a line break, then MSG02 + " 1 ~ " + the disc count + ".".
    {u"KILNSTICKMSG01", {u"光碟編號錯誤。", u"PCS number fail.", u"光盘编号错误。"}},
    {u"KILNSTICKMSG02", {u"光碟編號必須為", u"PCS number must", u"光盘编号必须为"}},
    {u"KILNSTICKMSG03", {u"請移除裝置後再重新插入。", u"Remove and re-insert the device.", u"请拔出设备后重新插入。"}},
    // The folder, and where it points or whose it is, follow on the next line.
    {u"KILNSTICKMSG0U", {u"已拒用工具資料夾：它是連結，或屬於其他使用者（例如以系統管理員身分執行後屬於 root）；不會在其中寫入或刪除任何檔案：",
                         u"Tool folder refused as a link or another user's (root's after a run as administrator); nothing is written or deleted in it:",
                         u"已拒用工具文件夹：它是链接，或属于其他用户（例如以管理员身份运行后属于 root）；不会在其中写入或删除任何文件："}},
    // The rights of the pass-through helper and of a write-protected stick.
    {u"KILNSTICKMSGHELPER", {u"傳遞輔助程式 %1 未取得 cap_sys_rawio 權能，隨身碟的指令因此遭拒：%2",
                          u"The pass-through helper %1 runs without its capability cap_sys_rawio, so the stick's commands are refused: %2",
                          u"传递辅助程序 %1 未获得 cap_sys_rawio 权能，U 盘的命令因此被拒绝：%2"}},
    {u"KILNSTICKMSGNOSUID", {u"存放它的檔案系統以 nosuid 掛載，檔案權能不會生效。請將它安裝到其他檔案系統。",
                          u"the file system that holds it is mounted nosuid, which ignores file capabilities. Install it on another file system.",
                          u"存放它的文件系统以 nosuid 挂载，文件权能不会生效。请将它安装到其他文件系统。"}},
    {u"KILNSTICKMSGNOCAP", {u"它沒有檔案權能。請以 root 對它執行 setcap cap_sys_rawio=ep（cmake --install 會執行此步驟）。",
                         u"it has no file capability. As root, run setcap cap_sys_rawio=ep on it (cmake --install does this).",
                         u"它没有文件权能。请以 root 对它执行 setcap cap_sys_rawio=ep（cmake --install 会执行此步骤）。"}},
    {u"KILNSTICKMSGNONEWPRIVS", {u"本程式以 no_new_privs 執行（例如在沙箱中），檔案權能不會生效。",
                              u"this program runs with no_new_privs (as in a sandbox), which ignores file capabilities.",
                              u"本程序以 no_new_privs 运行（例如在沙箱中），文件权能不会生效。"}},
    {u"KILNSTICKMSGLOCKED", {u"隨身碟已防寫。", u"The stick is write-protected.", u"U 盘已写保护。"}},
}};

}  // namespace

// The span points at the constant array itself, which lives as long as the program, so it may be
// kept and no row is copied. Casting KilnstickText::UI0B to an index gives 10, the row with key
// KILNSTICKUI0B. Tell rows apart by key or index, not by text: UI02 and UI13 hold the same three
// texts, and UI0G, UI0H and UI0I share their English text while their Chinese texts name a file, a
// disc and data. In those three, only the English text ends in a blank; the Chinese ones end in a
// full-width colon.
std::span<const LanguageEntry> kilnstickLanguageEntries() { return kEntries; }

// Builds a new table on each call and returns it by value, so this function keeps no instance that
// callers would share. The rows have static storage and outlive the table, whatever it keeps of
// them. The three texts of a row are all UTF-16 literals, so swapping two columns still compiles
// and shows only as the wrong language on screen; check the order by eye when editing a row.
LanguageTable makeKilnstickLanguageTable() { return LanguageTable(kEntries); }

}  // namespace kv

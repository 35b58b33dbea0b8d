// Slabwise's built-in texts. Columns: traditional Chinese, English, simplified Chinese.
#include "resources/slabwise_language.h"

#include <array>

namespace kv {
namespace {

constexpr std::array<LanguageEntry, kSlabwiseLanguageRows> kEntries{{
    {u"SLABWISEUI01", {u"Slabwise", u"Slabwise", u"Slabwise"}},
    {u"SLABWISEUI02", {u"分割", u"Partition", u"分区"}},
    {u"SLABWISEUI03", {u"關於", u"About", u"关于"}},
    {u"SLABWISEUI04", {u"裝置：", u"Device :", u"设备："}},
    // The size text follows directly.
    {u"SLABWISEUI05", {u"裝置容量：", u"Device Size : ", u"设备容量："}},
    {u"SLABWISEUI06", {u"加密分割區", u"Security Partition", u"加密分区"}},
    {u"SLABWISEUI07", {u"唯讀分割區", u"Read-only Partition", u"只读分区"}},
    {u"SLABWISEUI08", {u"公用分割區", u"Public Partition", u"公共分区"}},
    {u"SLABWISEUI09", {u"CD-ROM", u"CD-ROM", u"CD-ROM"}},
    {u"SLABWISEUI0A", {u"單一分割區", u"Single Partition", u"单一分区"}},
    {u"SLABWISEUI0B", {u"加密碟", u"Security Disk", u"加密盘"}},
    {u"SLABWISEUI0C", {u"唯讀碟", u"Read-only Disk", u"只读盘"}},
    {u"SLABWISEUI0D", {u"公用碟", u"Public Disk", u"公共盘"}},
    {u"SLABWISEUI0Y", {u"CD/DVD 光碟", u"CD/DVD Disc", u"CD/DVD 光盘"}},
    {u"SLABWISEUI0E", {u"多功能", u"Multi-Function", u"多功能"}},
    {u"SLABWISEUI0F", {u"CD-ROM + 加密 / 唯讀 + 公用分割區", u"CD-ROM + Security / Read-only + Public Partition",
                       u"CD-ROM + 加密 / 只读 + 公共分区"}},
    {u"SLABWISEUI0G", {u"Tessel 光碟", u"Tessel Disk", u"Tessel 光盘"}},
    {u"SLABWISEUI0H", {u"CD/DVD ROM 或多光碟分割區", u"CD/DVD ROM or Multi-Disc Partition",
                       u"CD/DVD ROM 或多光盘分区"}},
    {u"SLABWISEUI0I", {u"返回", u"Back", u"返回"}},
    {u"SLABWISEUI0J", {u"分割", u"Partition", u"分区"}},
    {u"SLABWISEUI0K", {u"CD/DVD 分割區空間", u"CD/DVD Partition Space", u"CD/DVD 分区空间"}},
    {u"SLABWISEUI0L", {u"加密分割區空間", u"Security Partition Space", u"加密分区空间"}},
    {u"SLABWISEUI0M", {u"唯讀分割區空間", u"Read-only Partition Space", u"只读分区空间"}},
    // The size text follows directly.
    {u"SLABWISEUI0N", {u"公用分割區空間：", u"Public Partition Space : ", u"公共分区空间："}},
    {u"SLABWISEUI0O", {u"CD 容量", u"CD Size", u"CD 容量"}},
    {u"SLABWISEUI0P", {u"DVD5 容量", u"DVD5 Size", u"DVD5 容量"}},
    {u"SLABWISEUI0Q", {u"DVD9 容量", u"DVD9 Size", u"DVD9 容量"}},
    {u"SLABWISEUI0R", {u"已配置容量：", u"Allocated Size : ", u"已分配容量："}},
    // Ordinals that SLABWISEUI0K follows on the multi-disc labels.
    {u"SLABWISEUI0S", {u"第 1 片 ", u"1st ", u"第 1 张 "}},
    {u"SLABWISEUI0T", {u"第 2 片 ", u"2nt ", u"第 2 张 "}},
    {u"SLABWISEUI0U", {u"第 3 片 ", u"3rd ", u"第 3 张 "}},
    {u"SLABWISEUI0V", {u"第 4 片 ", u"4th ", u"第 4 张 "}},
    {u"SLABWISEUI0W", {u"第 5 片 ", u"5th ", u"第 5 张 "}},
    {u"SLABWISEUI0X", {u"第 6 片 ", u"6th ", u"第 6 张 "}},
    // The trailing blank separates the text from the drive letter that follows it.
    {u"SLABWISEUI0Z", {u"磁碟機 ", u"Drive Letter ", u"驱动器 "}},
    {u"SLABWISEUI10", {u"Quickstash 分割區", u"Quickstash Partition", u"Quickstash 分区"}},
    {u"SLABWISEUI11", {u"Windows8 支援 Quickstash 驅動程式", u"Windows8 Support Quickstash Driver",
                       u"Windows8 支持 Quickstash 驱动程序"}},
    {u"SLABWISEUI12", {u"Quickstash", u"Quickstash", u"Quickstash"}},
    {u"SLABWISEMSG1", {u"沒有裝置。", u"No Device.", u"没有设备。"}},
    {u"SLABWISEMSG2", {u"無效的裝置。", u"Invalid Device.", u"无效的设备。"}},
    {u"SLABWISEMSG3", {u"不支援此裝置。", u"Device is not support.", u"不支持此设备。"}},
    {u"SLABWISEMSG4", {u"裝置已防寫，不支援分割。", u"Device Protection, does not support partition.",
                       u"设备已写保护，不支持分区。"}},
    {u"SLABWISEMSG5", {u"請移除裝置後再重新插入。", u"Remove and re-insert the device.", u"请拔出设备后重新插入。"}},
    {u"SLABWISEMSG6", {u"第 1 片光碟已設定防寫，無法重新分割。",
                       u"The first film has been set to protect, not to re-partition.",
                       u"第 1 张光盘已设置写保护，无法重新分区。"}},
    {u"SLABWISEMSG7", {u"第 2 片光碟已設定防寫，無法重新分割。",
                       u"The second film has been set to protect, not to re-partition.",
                       u"第 2 张光盘已设置写保护，无法重新分区。"}},
    {u"SLABWISEMSG8", {u"第 3 片光碟已設定防寫，無法重新分割。",
                       u"The third film has been set to protect, not to re-partition.",
                       u"第 3 张光盘已设置写保护，无法重新分区。"}},
    {u"SLABWISEMSG9", {u"第 4 片光碟已設定防寫，無法重新分割。",
                       u"The fourth film has been set to protect, not to re-partition.",
                       u"第 4 张光盘已设置写保护，无法重新分区。"}},
    {u"SLABWISEMSGA", {u"第 5 片光碟已設定防寫，無法重新分割。",
                       u"The fifth film has been set to protect, not to re-partition.",
                       u"第 5 张光盘已设置写保护，无法重新分区。"}},
    {u"SLABWISEMSGB", {u"第 6 片光碟已設定防寫，無法重新分割。",
                       u"The sixth film has been set to protect, not to re-partition.",
                       u"第 6 张光盘已设置写保护，无法重新分区。"}},
    {u"SLABWISEMSGC", {u"裝置狀態不符，請移除裝置後再重新插入。",
                       u"Device status does not match, remove and re-insert the device.",
                       u"设备状态不符，请拔出设备后重新插入。"}},
    {u"SLABWISEMSGD", {u"不支援分割。", u"Do not support partition.", u"不支持分区。"}},
    {u"SLABWISEMSGE", {u"確定要開始分割嗎？\n分割後，資料將被清除。",
                       u"Confirm the start partition?\nAfter the partition, the data will be destroyed.",
                       u"确定要开始分区吗？\n分区后，数据将被清除。"}},
    {u"SLABWISEMSGF", {u"警告", u"Warning", u"警告"}},
    {u"SLABWISEMSGG", {u"CD-ROM 已設定防寫，無法進行單一分割。",
                       u"CD-ROM has been set to protect, cannot do single partition.",
                       u"CD-ROM 已设置写保护，无法进行单一分区。"}},
    {u"SLABWISEMSGH", {u"CD-ROM 已設定防寫，CD-ROM 容量錯誤。", u"CD-ROM has been set to protect, CD-ROM size error.",
                       u"CD-ROM 已设置写保护，CD-ROM 容量错误。"}},
    {u"SLABWISEMSGI", {u"空間配置錯誤。", u"Space allocation errors.", u"空间分配错误。"}},
    {u"SLABWISEMSGJ", {u"CD-ROM 已設定防寫，無法進行［多功能］分割。",
                       u"CD-ROM has been set to protect, cannot do [Multi-Function] partition.",
                       u"CD-ROM 已设置写保护，无法进行［多功能］分区。"}},
    {u"SLABWISEMSGK", {u"權限不足，請提升使用者權限。", u"Insufficient privileges, to enhance the user rights.",
                       u"权限不足，请提升用户权限。"}},
    {u"SLABWISEMSGL", {u"USB 磁碟空間不足。\n僅支援 32G 以上。",
                       u"USB disk space is not enough.\nOnly support 32G or more.",
                       u"USB 磁盘空间不足。\n仅支持 32G 以上。"}},
    {u"SLABWISEMSGM", {u"此裝置不支援 Quickstash。", u"This device is not support Quickstash.",
                       u"此设备不支持 Quickstash。"}},
    {u"SLABWISEMSGN", {u"新的磁碟分割區將小於 130MB，無法格式化為 FAT32。請選擇其他容量。",
                       u"A new disk partition would be smaller than 130MB, too small for FAT32. Choose other sizes.",
                       u"新的磁盘分区将小于 130MB，无法格式化为 FAT32。请选择其他容量。"}},
    // The mounted volumes follow directly.
    {u"SLABWISEMSGO", {u"裝置上的磁碟區仍在使用中，未寫入任何資料。請先卸載：",
                       u"Volumes of the device are in use; nothing was written. Unmount first: ",
                       u"设备上的卷仍在使用中，未写入任何数据。请先卸载："}},
    {u"SLABWISEUI13", {u"損壞的分割區", u"Damaged Partition", u"损坏的分区"}},
    // The folder, and where it points or whose it is, follow on the next line.
    {u"SLABWISEMSGZ", {u"已拒用工具資料夾：它是連結，或屬於其他使用者（例如以系統管理員身分執行後屬於 root）；不會在其中寫入或刪除任何檔案：",
                         u"Tool folder refused as a link or another user's (root's after a run as administrator); nothing is written or deleted in it:",
                         u"已拒用工具文件夹：它是链接，或属于其他用户（例如以管理员身份运行后属于 root）；不会在其中写入或删除任何文件："}},
    {u"SLABWISEMSGP", {u"無法完整保存受保護的光碟映像，裝置未作任何變更。",
                       u"The protected CD-ROM images could not be saved completely; the device was not changed.",
                       u"无法完整保存受保护的光盘映像，设备未作任何更改。"}},
    {u"SLABWISEMSGQ", {u"部分資料寫入裝置失敗，新的分割可能不完整。",
                       u"Some writes to the device failed; the new partitions may be incomplete.",
                       u"部分数据写入设备失败，新的分区可能不完整。"}},
    // The dump's path follows directly.
    {u"SLABWISEMSGR", {u"受保護的光碟映像未能寫回裝置。副本保存在：",
                       u"The protected CD-ROM images could not be written back. Their copy is kept in: ",
                       u"受保护的光盘映像未能写回设备。副本保存在："}},
    {u"SLABWISEMSGS", {u"再次插入此裝置時，本程式會將它們寫回。",
                       u"Slabwise writes them back when this device is inserted again.",
                       u"再次插入此设备时，本程序会将它们写回。"}},
    {u"SLABWISEMSGT", {u"裝置未接受新的分割表，新的分割未寫入任何資料，裝置保留原有的分割。",
                       u"The device did not take the new partition table. Nothing of the new layout was written; "
                       u"the device keeps its previous layout.",
                       u"设备未接受新的分区表，新的分区未写入任何数据，设备保留原有的分区。"}},
    // The dump's path follows directly.
    {u"SLABWISEMSGU", {u"受保護的光碟映像副本保存在：", u"A copy of the protected CD-ROM images is kept in: ",
                       u"受保护的光盘映像副本保存在："}},
    {u"SLABWISEMSGV", {u"裝置已被移除或停止回應，其餘的寫入未再進行，新的分割並不完整。",
                       u"The device was removed or stopped answering; the remaining writes were not tried and the "
                       u"new layout is incomplete.",
                       u"设备已被移除或停止响应，其余的写入未再进行，新的分区并不完整。"}},
    {u"SLABWISEMSGW", {u"無法讀取裝置的設定區，無法得知哪些光碟受保護，分割未作任何變更。",
                       u"The settings area of the device could not be read, so it is not known which CD-ROMs are "
                       u"protected; the layout was not changed.",
                       u"无法读取设备的设置区，无法得知哪些光盘受保护，分区未作任何更改。"}},
    // The dump's path follows directly.
    {u"SLABWISEMSGX", {u"此裝置上次的分割變更未完成，且無法完成，本程式不再寫入此裝置。受保護的光碟映像副本保存在：",
                       u"An earlier layout change of this device did not finish; nothing more is written to it. Its "
                       u"protected images are kept in: ",
                       u"此设备上次的分区变更未完成，且无法完成，本程序不再写入此设备。受保护的光盘映像副本保存在："}},
    {u"SLABWISEMSGY", {u"此裝置上次的分割變更未完成，現已完成：受保護的光碟映像已寫回並核對無誤。",
                       u"An earlier layout change of this device is finished now: its protected CD-ROM images were "
                       u"written back and read back.",
                       u"此设备上次的分区变更未完成，现已完成：受保护的光盘映像已写回并核对无误。"}},
    {u"SLABWISEMSH1", {u"此裝置上次的分割變更未寫入裝置，裝置保留原有的分割，受保護的光碟映像完好。",
                       u"An earlier layout change did not reach this device. It keeps its previous layout, and its "
                       u"protected CD-ROM images are in place.",
                       u"此设备上次的分区变更未写入设备，设备保留原有的分区，受保护的光盘映像完好。"}},
}};

}  // namespace

// A read-only view of the static rows, with their count, that stays valid for the whole run. Some
// texts are pieces to be joined, so their blanks must not be trimmed: "1st " from UI0S before UI0K
// reads "1st CD/DVD Partition Space". In UI05, UI0N and MSGO only the English text ends in a
// blank, since the Chinese ones close with a full-width colon. MSGE and MSGL contain a line break
// in all three columns, so whatever shows them has to cope with two lines. UI02 and UI0J have
// equal texts, so only the key or index tells them apart.
std::span<const LanguageEntry> slabwiseLanguageEntries() { return kEntries; }

// Constructs a separate table for each caller from the same constant rows, which outlive it.
// Figures inside the texts are plain words that nothing here ties to a constant: the 130MB in MSGN
// and the 32G in MSGL each stand in all three columns, so if such a limit changes, each column has
// to be edited by hand. Product and medium names such as those in UI01, UI09 and UI12 are repeated
// in all three columns, so that each language has a text of its own for the row.
LanguageTable makeSlabwiseLanguageTable() { return LanguageTable(kEntries); }

}  // namespace kv

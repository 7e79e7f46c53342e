// The package reader: finds the package appended to a file, checks its header and table,
// turns the table into the ordered item list and runs the items.
#pragma once

#include "ce/types.h"
#include "package/cursor_list.h"
#include "update/setup_task.h"
#include "util/owned_handle.h"
#include "wire/digest_table.h"

#include <memory>
#include <vector>

class StatusQueue;
class UpdateItem;

// One record of the item list, kept sorted by stage, then order (both unsigned). The item
// belongs to the package, which destroys it in DiscardItems.
struct ItemListEntry {
    DWORD order;
    DWORD stage;
    UpdateItem* item;
};

using ItemList = CursorList;

class SetupPackage : public SetupTask {
  public:
    SetupPackage(StatusQueue* statusQueue, DWORD startStage, DWORD resetPauseOption,
                 DWORD noSkipOption);
    ~SetupPackage() override;

    // Opens the package, reads its table, builds the item list and runs the items in order.
    BOOL Run() override;
    // Opens the file that holds the package and keeps its handle in packageFile.
    virtual BOOL Open() = 0;
    // The file offset at which the payloads of the stages below `stage` begin.
    virtual DWORD StageOffset(DWORD stage);
    // Inserts the item by stage and order, after every record with an equal pair. The package
    // takes the item over: on failure it is destroyed here and 0 returned.
    virtual BOOL InsertItem(DWORD stage, DWORD order, UpdateItem* item);

    // The second occurrence of the marker in packageFile; sets markerEnd.
    BOOL FindMarker();
    // Reads and checks header and table block.
    BOOL ReadTable();
    // What ReadDigests finds.
    enum class DigestVerdict { Ok, Broken, NotSigned, UnknownKey, BadSignature };
    // Checks that every payload lies within the file and every type-27 payload gives its check
    // value, finds the digest table among the type-27 entries and judges it: its records
    // against the table entries, its signature when the instrument demands one, and the digest
    // of the launcher's bytes before the marker. Called after ReadTable; a package without
    // digest table gives Ok unless signatures are demanded.
    DigestVerdict ReadDigests();
    // Turns the table into itemList and adds the items every run gets. With a digest table,
    // every payload's digest is checked in the pass that checks its sum, also the payloads of
    // entries that get no item in this run.
    BOOL BuildItemList();
    // Destroys every item and the list.
    void DiscardItems();

  protected:
    StatusQueue* statusQueue;
    DWORD startStage;
    DWORD resetPauseOption;
    DWORD noSkipOption;
    // Members go from the last to the first. The items read from the package file: the
    // destructor discards them, and the file, declared ahead of list and table, goes last.
    util::OwnedFile packageFile;
    DWORD tableSize = 0;
    DWORD markerEnd = 0;
    DWORD payloadBase = 0;
    std::unique_ptr<ItemList> itemList;
    std::unique_ptr<BYTE[]> tableBlock;
    // The digest table's bytes and the parsed view into them, when the package has one, and
    // the index of its entry in the table.
    std::vector<unsigned char> digestBytes;
    DigestTable digestTable;
    bool hasDigests = false;
    DWORD digestEntryIndex = 0;
};

// The package appended to the running launcher's own executable.
class ExecutablePackage : public SetupPackage {
  public:
    using SetupPackage::SetupPackage;

    BOOL Open() override;
    // The running executable, open for reading with read sharing; the invalid handle on failure.
    virtual HANDLE OpenSourceFile();
};

#include "update/setup_package.h"

#include "ce/kernel.h"
#include "channels/status_queue.h"
#include "items/item_factory.h"
#include "items/run_state.h"
#include "items/update_item.h"
#include "update/package_digests.h"
#include "wire/container.h"
#include "wire/type_codes.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace {

constexpr DWORD kMarkerChunk = 65536;
// The file is positioned by a signed 32-bit distance from its start, so nothing of the package
// may lie at or beyond 2 GiB.
constexpr std::uint64_t kMaxFilePosition = kMaxPackagePosition;

bool SeekTo(HANDLE file, DWORD offset) {
    return offset <= kMaxFilePosition && SetFilePointer(file, static_cast<LONG>(offset), nullptr,
                                                        FILE_BEGIN) == static_cast<DWORD>(offset);
}

// Size of the file in 64 bits; 0 when it cannot be taken.
std::uint64_t FileSize64(HANDLE file) {
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        return 0;
    }
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// position / size * 10000 in double precision, truncated toward zero, reduced to 16 bits.
std::int32_t ProgressValue(DWORD position, DWORD size) {
    if (size == 0) {
        return 0;
    }
    double value = static_cast<double>(position) / static_cast<double>(size) * 10000.0;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value));
}

} // namespace

SetupPackage::SetupPackage(StatusQueue* queue, DWORD stage, DWORD resetPause, DWORD noSkip)
    : statusQueue(queue), startStage(stage), resetPauseOption(resetPause), noSkipOption(noSkip) {}

SetupPackage::~SetupPackage() {
    // Items read from the package file, so they go before it is closed.
    DiscardItems();
}

BOOL SetupPackage::Run() {
    if (statusQueue == nullptr) {
        return FALSE;
    }
    statusQueue->PostText(u"Checking the file format...");
    if (!Open() || !ReadTable()) {
        statusQueue->PostText(u"ERROR: Setup File is broken(1)\r\n");
        return FALSE;
    }
    switch (ReadDigests()) {
    case DigestVerdict::Ok:
        break;
    case DigestVerdict::Broken:
        statusQueue->PostText(u"ERROR: Setup File is broken(2)\r\n");
        return FALSE;
    case DigestVerdict::NotSigned:
        statusQueue->PostText(u"ERROR: Setup File is not signed\r\n");
        return FALSE;
    case DigestVerdict::UnknownKey:
        statusQueue->PostText(u"ERROR: Setup File is signed with an unknown key\r\n");
        return FALSE;
    case DigestVerdict::BadSignature:
        statusQueue->PostText(u"ERROR: Setup File signature is not valid\r\n");
        return FALSE;
    }
    if (!BuildItemList()) {
        statusQueue->PostText(u"ERROR: Setup File is broken(2)\r\n");
        return FALSE;
    }
    itemList->First();
    for (auto* entry = static_cast<ItemListEntry*>(itemList->Current()); entry != nullptr;) {
        if (!entry->item->Run()) {
            return FALSE;
        }
        if (relaunchRegistered) {
            // Stage 2 runs after the reset, in the relaunched launcher.
            break;
        }
        if (itemList->Next() != 0) {
            break;
        }
        entry = static_cast<ItemListEntry*>(itemList->Current());
    }
    return TRUE;
}

DWORD SetupPackage::StageOffset(DWORD stage) {
    const DWORD fileSize = GetFileSize(packageFile.Get(), nullptr);
    if (stage == 0 || itemList == nullptr) {
        return fileSize;
    }
    itemList->First();
    for (auto* entry = static_cast<ItemListEntry*>(itemList->Current()); entry != nullptr;) {
        if (entry->stage != 0 && entry->stage < stage) {
            return entry->item->PayloadOffset();
        }
        if (itemList->Next() != 0) {
            break;
        }
        entry = static_cast<ItemListEntry*>(itemList->Current());
    }
    return fileSize;
}

BOOL SetupPackage::InsertItem(DWORD stage, DWORD order, UpdateItem* item) {
    std::unique_ptr<UpdateItem> owned(item); // until the list holds it
    if (itemList == nullptr) {
        return FALSE;
    }
    const ItemListEntry record{order, stage, item};
    int failed;
    itemList->First();
    auto* current = static_cast<ItemListEntry*>(itemList->Current());
    if (current == nullptr) {
        failed = itemList->InsertBefore(&record, sizeof(record));
    } else {
        for (;;) {
            if (current->stage > stage || (current->stage == stage && current->order > order)) {
                failed = itemList->InsertBefore(&record, sizeof(record));
                break;
            }
            if (itemList->Next() != 0) {
                failed = itemList->InsertAfter(&record, sizeof(record));
                break;
            }
            current = static_cast<ItemListEntry*>(itemList->Current());
        }
    }
    if (failed != 0) {
        return FALSE;
    }
    owned.release();
    return TRUE;
}

BOOL SetupPackage::FindMarker() {
    if (!packageFile || !SeekTo(packageFile.Get(), 0)) {
        return FALSE;
    }
    std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kMarkerChunk]);
    if (chunk == nullptr) {
        return FALSE;
    }
    std::uint64_t offset = 0;
    PackageMarkerMatcher matcher;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(packageFile.Get(), chunk.get(), kMarkerChunk, &got, nullptr) || got == 0) {
            return FALSE;
        }
        for (std::size_t i = 0; i < got;) {
            i += matcher.Scan(chunk.get() + i, got - i);
            if (matcher.Found() == 2) {
                const std::uint64_t end = offset + i;
                if (end > kMaxFilePosition) {
                    return FALSE;
                }
                markerEnd = static_cast<DWORD>(end);
                return TRUE;
            }
        }
        offset += got;
        if (got < kMarkerChunk || offset > kMaxFilePosition) {
            return FALSE;
        }
    }
}

BOOL SetupPackage::ReadTable() {
    if (!FindMarker() || !SeekTo(packageFile.Get(), markerEnd)) {
        return FALSE;
    }
    unsigned char headerBytes[kPackageHeaderSize];
    DWORD got = 0;
    if (!ReadFile(packageFile.Get(), headerBytes, kPackageHeaderSize, &got, nullptr) ||
        got != kPackageHeaderSize) {
        return FALSE;
    }
    const PackageHeader header = LoadPackageHeader(headerBytes);
    // Header and table must lie within the file, below 2 GiB, before any memory is taken.
    const std::uint64_t headerEnd = static_cast<std::uint64_t>(markerEnd) + kPackageHeaderSize;
    const std::uint64_t fileSize = FileSize64(packageFile.Get());
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(markerEnd) + header.blockSize;
    if (CheckPackageHeader(header, fileSize > headerEnd ? fileSize - headerEnd : 0) !=
            PackageTableFault::None ||
        tableEnd > kMaxFilePosition) {
        return FALSE;
    }
    const DWORD size = header.blockSize - kPackageHeaderSize;
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]());
    if (block == nullptr) {
        return FALSE;
    }
    if (!ReadFile(packageFile.Get(), block.get(), size, &got, nullptr) || got != size ||
        CheckPackageTable(header, std::span<const unsigned char>(block.get(), size)) !=
            PackageTableFault::None) {
        return FALSE;
    }
    tableBlock = std::move(block);
    tableSize = size;
    payloadBase = static_cast<DWORD>(tableEnd);
    return TRUE;
}

namespace {

// Reads `length` bytes at `offset` whole; false when they cannot be.
bool ReadExactly(HANDLE file, DWORD offset, BYTE* out, DWORD length) {
    DWORD got = 0;
    return SeekTo(file, offset) && ReadFile(file, out, length, &got, nullptr) && got == length;
}

// The SHA-256 of a payload read in the blocks of the payload check; false when it cannot be read
// whole.
bool PayloadDigest(HANDLE file, DWORD offset, DWORD length, Digest& digest) {
    Sha256Sink sink;
    DWORD sum = 0;
    if (ReadPayloadBlocks(file, offset, length, &sink, sum) != PayloadRead::Complete) {
        return false;
    }
    digest = sink.Finish();
    return true;
}

} // namespace

SetupPackage::DigestVerdict SetupPackage::ReadDigests() {
    hasDigests = false;
    const std::uint64_t fileSize = FileSize64(packageFile.Get());
    const std::span<const unsigned char> table(tableBlock.get(), tableSize);
    // Every payload within the file, every type-27 payload whole and at most one digest table,
    // before anything else is believed.
    const auto read = [this](std::uint64_t offset, unsigned char* out, std::uint32_t length) {
        return offset + length <= kMaxFilePosition &&
               ReadExactly(packageFile.Get(), static_cast<DWORD>(offset), out, length);
    };
    const DigestSearch search =
        FindDigestTable(table, payloadBase, fileSize, read, digestBytes, digestTable);
    if (search.fault != DigestSearchFault::None) {
        return DigestVerdict::Broken;
    }
    const bool found = search.found;
    digestEntryIndex = static_cast<DWORD>(search.index);

    const InstrumentKeys keys = LoadInstrumentKeys();
    if (!found) {
        return keys.demanded ? DigestVerdict::NotSigned : DigestVerdict::Ok;
    }
    if (!InitDigests()) {
        return DigestVerdict::Broken;
    }
    // One record for the launcher's bytes, then one for every other entry, fields matching.
    const DWORD imageSize = markerEnd - static_cast<DWORD>(kPackageMarkerLength);
    if (CheckDigestRecords(digestTable, table, imageSize, digestEntryIndex) !=
        DigestRecordFault::None) {
        return DigestVerdict::Broken;
    }
    const DigestRecord image = digestTable.Record(0);
    if (keys.demanded) {
        switch (trust::JudgeSignature(digestTable, keys.keys)) {
        case trust::SignatureVerdict::Valid:
            break;
        case trust::SignatureVerdict::NotSigned:
            return DigestVerdict::NotSigned;
        case trust::SignatureVerdict::UnknownKey:
            return DigestVerdict::UnknownKey;
        case trust::SignatureVerdict::Invalid:
            return DigestVerdict::BadSignature;
        }
    }
    Digest digest{};
    if (!PayloadDigest(packageFile.Get(), 0, imageSize, digest) || digest != image.digest) {
        return DigestVerdict::Broken;
    }
    hasDigests = true;
    return DigestVerdict::Ok;
}

BOOL SetupPackage::BuildItemList() {
    itemList.reset(new (std::nothrow) ItemList);
    if (itemList == nullptr) {
        return FALSE;
    }
    itemList->Reset();
    const std::uint64_t fileSize64 = FileSize64(packageFile.Get());
    const DWORD fileSize = static_cast<DWORD>(fileSize64);
    // A payload that gets an item must lie within the file and where it can be positioned.
    const std::uint64_t payloadLimit =
        fileSize64 < kMaxFilePosition ? fileSize64 : kMaxFilePosition;

    PackageTableCursor cursor(std::span<const unsigned char>(tableBlock.get(), tableSize),
                              payloadBase);
    PackageTableRow row;
    DWORD minStage = 0;
    DWORD maxStage = 0;
    DWORD entryIndex = 0;
    DWORD digestRecord = 0; // the digest record of the current entry
    while (!cursor.AtEnd()) {
        statusQueue->PostProgress(
            ProgressValue(static_cast<DWORD>(cursor.PayloadOffset()), fileSize), 0, 0);
        if (!cursor.Next(row)) {
            break;
        }
        const bool digestChecked = hasDigests && entryIndex++ != digestEntryIndex;
        if (digestChecked) {
            ++digestRecord;
        }
        const PackageEntry& entry = row.entry;
        const DWORD payloadPosition = static_cast<DWORD>(row.payloadOffset);
        const std::uint64_t payloadEnd = row.PayloadEnd();
        // No payload of a readable file ends beyond 4 GiB; such a length is damage, and
        // letting the position wrap would make later entries read from the wrong place.
        if (payloadEnd > 0xFFFFFFFFu) {
            return FALSE;
        }

        if (entry.stage != 0 && entry.stage != 9 && entry.stage >= startStage) {
            if (minStage == 0 || minStage > entry.stage) {
                minStage = entry.stage;
            }
            if (maxStage == 0 || maxStage < entry.stage) {
                maxStage = entry.stage;
            }
        }

        bool wanted = false;
        if (entry.stage == 0 || entry.stage >= startStage) {
            switch (DescribeTypeCode(entry.typeCode).action) {
            case EntryAction::Fail:
                return FALSE;
            case EntryAction::NoItem:
                break;
            case EntryAction::Item:
                wanted = true;
                break;
            case EntryAction::CheckItem:
                wanted = noSkipOption == 0;
                break;
            case EntryAction::VersionItem:
                wanted = startStage == 9;
                break;
            }
        }
        std::unique_ptr<UpdateItem> item;
        if (wanted) {
            if (payloadEnd > payloadLimit) {
                return FALSE;
            }
            const PayloadRecord record{
                packageFile.Get(),  payloadPosition,      entry.payloadLength,
                entry.payloadCheck, row.reference.data(), static_cast<DWORD>(row.reference.size())};
            item = CreateTableItem(entry.typeCode, record);
            if (item == nullptr) {
                return FALSE;
            }
        }
        if (item != nullptr) {
            item->typeCode = entry.typeCode;
            item->AttachStatusQueue(statusQueue);
            // The digest goes over the very blocks the sum check reads. The hash is set up
            // only for a digest checked: its library's first set-up costs the better part of
            // a millisecond, which a package without digests need not pay.
            std::optional<Sha256Sink> sink;
            if (digestChecked) {
                sink.emplace();
            }
            if (!item->VerifyPayload(sink ? &*sink : nullptr)) {
                return FALSE;
            }
            if (sink && sink->Finish() != digestTable.Record(digestRecord).digest) {
                return FALSE;
            }
            if (!InsertItem(entry.stage, entry.order, item.release())) {
                return FALSE;
            }
        } else if (digestChecked) {
            // A payload without item in this run is checked as well, so that damage in a later
            // stage is found before this one installs anything.
            Digest digest{};
            if (payloadEnd > payloadLimit ||
                !PayloadDigest(packageFile.Get(), payloadPosition, entry.payloadLength, digest) ||
                digest != digestTable.Record(digestRecord).digest) {
                return FALSE;
            }
        }
    }

    if (startStage == 9) {
        return TRUE;
    }
    statusQueue->PostProgress(10000, 0, 0);

    std::unique_ptr<UpdateItem> prepare = CreateInstallerPrepareItem();
    if (prepare == nullptr) {
        return FALSE;
    }
    prepare->AttachStatusQueue(statusQueue);
    // Ahead of every record, stage-0 records of order 0 included.
    const ItemListEntry first{0, 0, prepare.get()};
    itemList->First();
    if (itemList->InsertBefore(&first, sizeof(first)) != 0) {
        return FALSE;
    }
    prepare.release(); // the list's now

    if (minStage == 1 && maxStage >= 2) {
        if (resetPauseOption != 0) {
            std::unique_ptr<UpdateItem> pause = CreatePauseItem();
            if (pause == nullptr) {
                return FALSE;
            }
            pause->AttachStatusQueue(statusQueue);
            if (!InsertItem(1, 0xFFFFFFFEu, pause.release())) {
                return FALSE;
            }
        }
        std::unique_ptr<UpdateItem> relaunch = CreateRelaunchItem();
        if (relaunch == nullptr) {
            return FALSE;
        }
        suppressRelaunch = true;
        relaunch->AttachStatusQueue(statusQueue);
        if (!InsertItem(1, 0xFFFFFFFFu, relaunch.release())) {
            return FALSE;
        }
    }
    return TRUE;
}

void SetupPackage::DiscardItems() {
    if (itemList == nullptr) {
        return;
    }
    // A thread that was let go may still use the items and the package file: they stay.
    if (threadLetGo) {
        KeepUntilExit(itemList.release());
        packageFile.Release();
        return;
    }
    itemList->Last();
    while (auto* entry = static_cast<ItemListEntry*>(itemList->Current())) {
        delete entry->item;
        if (itemList->RemoveCurrent() != 0) {
            break;
        }
    }
    itemList->Clear();
    itemList.reset();
}

BOOL ExecutablePackage::Open() {
    packageFile.Reset(OpenSourceFile());
    return packageFile.IsValid();
}

HANDLE ExecutablePackage::OpenSourceFile() {
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path cut off at the buffer's end would name another file.
    if (length == 0 || length >= MAX_PATH) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The virtual disk source on a temporary device root. The test plays the disk driver: it
// stores a request in "VFDISK_SEND_CMNMEM" and sets its event, then waits for the event of
// "VFDISK_RECV_CMNMEM", resets it and loads the response.
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce_testing/runtime.h"
#include "channels/shared_block.h"
#include "instrument/link/kernel_objects_reap.h"
#include "items/image_items.h"
#include "items/virtual_disk_source.h"
#include "package/cursor_list.h"
#include "util/system_utils.h"

#include "support/file_bytes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using testing_support::Pattern;

namespace {

constexpr DWORD kSector = 512;
constexpr DWORD kPerPart = 2048;
constexpr std::size_t kPartBytes = std::size_t{kSector} * kPerPart;
constexpr DWORD kBlockBytes = 8208;
constexpr WCHAR kHeadFile[] = u"\\Temp\\SetupKVR\\OsTool\\osdisk.bin";
constexpr WCHAR kPartFile[] = u"\\Temp\\SetupKVR\\nksub.bin";

// Holds an unpacking back until the test lets it go on.
class Gate {
  public:
    void Enter() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool WaitEntered(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return entered; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

enum class Unpack { Works, Fails, NamesNoFile };

// The order in which the parts of one disk were unpacked (called on the serving thread).
class UnpackLog {
  public:
    void Add(int part) {
        std::lock_guard lock(mutex);
        parts.push_back(part);
    }
    std::vector<int> Parts() {
        std::lock_guard lock(mutex);
        return parts;
    }

  private:
    std::mutex mutex;
    std::vector<int> parts;
};

// A part that unpacks given bytes the way the real one does: it first deletes the previous
// part file, which fails while that file is still open, then writes its own.
class FakePart : public OsPartItem {
  public:
    FakePart(int partIndex, std::string partBytes, UnpackLog& unpackLog, Unpack how)
        : OsPartItem(PayloadRecord{}, 0), index(partIndex), bytes(std::move(partBytes)),
          log(unpackLog), unpack(how) {}

    BOOL ExtractPart(LPWSTR out, std::size_t capacity) override {
        log.Add(index);
        if (gate != nullptr) {
            gate->Enter();
        }
        if (!DeleteFileW(kPartFile) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            return FALSE;
        }
        if (unpack == Unpack::Fails) {
            return FALSE;
        }
        if (unpack == Unpack::Works) {
            HANDLE file = CreateFileW(kPartFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                return FALSE;
            }
            DWORD wrote = 0;
            BOOL ok =
                WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
            CloseHandle(file);
            if (!ok || wrote != bytes.size()) {
                return FALSE;
            }
        }
        return JoinText(out, capacity, kPartFile) ? TRUE : FALSE;
    }

    int index;
    std::string bytes;
    UnpackLog& log;
    Unpack unpack;
    Gate* gate = nullptr;
};

struct Response {
    DWORD status = 0;
    DWORD value = 0; // first sector, or the error code
    WORD count = 0;
    std::string spare;   // offsets 10 to 15
    std::string sectors; // offsets 16 to 8207
};

// The driver's side of the exchange.
class Driver {
  public:
    std::optional<Response> Ask(DWORD kind, DWORD first = 0, WORD count = 0, DWORD limit = 5000) {
        BYTE request[kBlockBytes] = {};
        std::memcpy(request, &kind, 4);
        std::memcpy(request + 4, &first, 4);
        std::memcpy(request + 8, &count, 2);
        if (!requests.Send(request)) {
            return std::nullopt;
        }
        BYTE answer[kBlockBytes] = {};
        if (!responses.WaitReceive(answer, nullptr, limit)) {
            return std::nullopt;
        }
        Response r;
        std::memcpy(&r.status, answer, 4);
        std::memcpy(&r.value, answer + 4, 4);
        std::memcpy(&r.count, answer + 8, 2);
        r.spare.assign(reinterpret_cast<const char*>(answer) + 10, 6);
        r.sectors.assign(reinterpret_cast<const char*>(answer) + 16, kBlockBytes - 16);
        return r;
    }

  private:
    SignalledBlock requests{u"VFDISK_SEND_CMNMEM", kBlockBytes};
    SignalledBlock responses{u"VFDISK_RECV_CMNMEM", kBlockBytes};
};

class DiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("vdisk-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root / ".instrument");
        std::filesystem::create_directories(root / "Temp" / "SetupKVR" / "OsTool");
        ce_internal::SetDeviceRootForTesting(root);
        ce_internal::SetConfigForTesting(instrument::Config{});
        stateDir = ce_internal::StateDir();
        ce_reap::ResetKernelObjects(stateDir);
    }

    void TearDown() override {
        source.reset();
        driver.reset();
        parts.Clear();
        fakes.clear();
        ce_reap::ResetKernelObjects(stateDir);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void WriteHead(std::size_t size) {
        head = Pattern(size, 7);
        std::ofstream(root / "Temp" / "SetupKVR" / "OsTool" / "osdisk.bin", std::ios::binary)
            << head;
    }

    FakePart& AddPart(std::size_t size, Unpack unpack = Unpack::Works) {
        int index = static_cast<int>(fakes.size());
        fakes.push_back(std::make_unique<FakePart>(index, Pattern(size, 100 + index), log, unpack));
        OsPartItem* item = fakes.back().get();
        parts.Last();
        parts.InsertAfter(&item, sizeof item);
        return *fakes.back();
    }

    void Start() {
        source = std::make_unique<VirtualDiskSource>(kHeadFile, &parts, kPerPart, kSector);
        ASSERT_TRUE(source->IsServing());
        driver = std::make_unique<Driver>();
    }

    // What the disk holds from `first`, with the parts padded to whole parts.
    std::string DiskBytes(DWORD first, WORD count) const {
        std::size_t headSectors = (head.size() + kSector - 1) / kSector;
        std::string out;
        for (std::size_t s = first; s < std::size_t{first} + count; ++s) {
            std::string sector(kSector, '\0');
            const std::string* file = &head;
            std::size_t offset = s * kSector;
            if (s >= headSectors) {
                std::size_t part = (s - headSectors) / kPerPart;
                file = &fakes.at(part)->bytes;
                offset = (s - headSectors - part * kPerPart) * kSector;
            }
            if (offset < file->size()) {
                std::size_t n = std::min<std::size_t>(kSector, file->size() - offset);
                sector.replace(0, n, file->substr(offset, n));
            }
            out += sector;
        }
        return out;
    }

    std::filesystem::path root;
    std::filesystem::path stateDir;
    std::string head;
    UnpackLog log;
    std::vector<std::unique_ptr<FakePart>> fakes;
    PartList parts;
    std::unique_ptr<VirtualDiskSource> source;
    std::unique_ptr<Driver> driver;
};

struct ReadCase {
    const char* name;
    std::size_t headSize;
    std::vector<std::size_t> partSizes;
    Unpack lastPart; // how the last part unpacks
    DWORD first;
    WORD count;
    DWORD status;
    DWORD value; // first sector when delivered, else the error code
    std::vector<int> unpacked;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class DiskReadTest : public DiskTest, public ::testing::WithParamInterface<ReadCase> {};

constexpr std::size_t P = kPartBytes;
constexpr std::size_t kShortPart = kPartBytes - 576;

const ReadCase kReadCases[] = {
    // 1000 bytes are 2 head sectors, the second of them partial.
    {"FirstOfTwoHeadSectors", 1000, {P}, Unpack::Works, 0, 1, 768, 0, {}},
    {"PartialHeadSectorIsAShortRead", 1000, {P}, Unpack::Works, 1, 1, 512, 5, {}},
    {"FirstPartBeginsBehindPartialHead", 1000, {P}, Unpack::Works, 2, 1, 768, 2, {0}},
    {"WholeHead", 1024, {P}, Unpack::Works, 0, 2, 768, 0, {}},
    {"HeadIntoFirstPart", 1024, {P}, Unpack::Works, 1, 4, 768, 1, {0}},
    {"FromOnePartIntoTheNext", 1024, {P, P}, Unpack::Works, 2 + 2046, 4, 768, 2048, {0, 1}},
    {"SixteenSectorsFillTheResponse", 1024, {P, P}, Unpack::Works, 2040, 16, 768, 2040, {0, 1}},
    {"BehindTheLastPart", 1024, {P}, Unpack::Works, 2 + 2048, 1, 512, 5, {}},
    {"RunsOffTheLastPart", 1024, {P}, Unpack::Works, 2 + 2047, 2, 512, 5, {0}},
    {"PartialLastSectorOfPartFile", 1024, {kShortPart}, Unpack::Works, 2 + 2046, 1, 768, 2048, {0}},
    {"SectorBehindEndOfPartFile", 1024, {kShortPart}, Unpack::Works, 2 + 2047, 1, 512, 5, {0}},
    {"ReadIncludingSectorBehindEnd", 1024, {kShortPart}, Unpack::Works, 2 + 2045, 3, 512, 5, {0}},
    {"PartThatCannotBeUnpacked", 1024, {P, P}, Unpack::Fails, 2 + 2048, 1, 512, 5, {1}},
    {"PartNamingNoFile", 1024, {P, P}, Unpack::NamesNoFile, 2 + 2048, 1, 512, 5, {1}},
    {"NoSectors", 1024, {P}, Unpack::Works, 0, 0, 512, 87, {}},
    {"MoreThanAResponseHolds", 1024, {P}, Unpack::Works, 0, 17, 512, 87, {}},
};

TEST_P(DiskReadTest, Answers) {
    const ReadCase& c = GetParam();
    WriteHead(c.headSize);
    for (std::size_t i = 0; i < c.partSizes.size(); ++i) {
        AddPart(c.partSizes[i], i + 1 == c.partSizes.size() ? c.lastPart : Unpack::Works);
    }
    Start();
    auto r = driver->Ask(3, c.first, c.count);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->spare, std::string(6, '\0'));
    EXPECT_EQ(log.Parts(), c.unpacked);
    if (c.status == 768) {
        EXPECT_EQ(r->count, c.count);
        std::string expected = DiskBytes(c.first, c.count);
        expected.resize(8192, '\0');
        EXPECT_TRUE(r->sectors == expected) << "sectors differ from the disk's";
    } else {
        EXPECT_EQ(r->count, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, DiskReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DiskTest, PartialLastSectorOfPartFileEndsInZeros) {
    WriteHead(1024);
    AddPart(kShortPart);
    Start();
    auto r = driver->Ask(3, 2 + 2046, 1);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 768u);
    EXPECT_EQ(r->sectors.substr(0, 448), fakes[0]->bytes.substr(2046 * 512, 448));
    EXPECT_EQ(r->sectors.substr(448, 64), std::string(64, '\0'));
}

TEST_F(DiskTest, AnswersEachKindOnACleanResponse) {
    WriteHead(1024);
    AddPart(P);
    Start();
    struct {
        DWORD kind;
        DWORD status;
        DWORD value;
    } const cases[] = {{1, 256, 0}, {2, 512, 50}, {0, 512, 50}, {4, 512, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A full read first: nothing of it may remain in the next response.
        auto full = driver->Ask(3, 0, 16);
        ASSERT_TRUE(full.has_value());
        ASSERT_EQ(full->status, 768u);
        auto r = driver->Ask(c.kind, 5, 3);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->value, c.value);
        EXPECT_EQ(r->count, 0);
        EXPECT_EQ(r->spare, std::string(6, '\0'));
        EXPECT_TRUE(r->sectors == std::string(8192, '\0'));
    }
}

TEST_F(DiskTest, SequentialReadsUnpackEachPartOnceAndJumpingBackUnpacksAgain) {
    WriteHead(1024);
    for (int i = 0; i < 3; ++i) {
        AddPart(P);
    }
    Start();
    for (DWORD first = 0; first < 2 + 3 * 2048; first += 16) {
        WORD count = static_cast<WORD>(std::min<DWORD>(16, 2 + 3 * 2048 - first));
        auto r = driver->Ask(3, first, count);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, 768u) << "at sector " << first;
    }
    EXPECT_EQ(log.Parts(), (std::vector<int>{0, 1, 2}));
    auto back = driver->Ask(3, 2 + 100, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, 768u);
    EXPECT_TRUE(back->sectors.substr(0, 512) == fakes[0]->bytes.substr(100 * 512, 512));
    EXPECT_EQ(log.Parts(), (std::vector<int>{0, 1, 2, 0}));
}

TEST_F(DiskTest, MissingHeadFileFailsEveryReadButAcknowledges) {
    AddPart(P);
    Start();
    auto ack = driver->Ask(1);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->status, 256u);
    for (DWORD first : {0u, 2u, 5000u}) {
        auto r = driver->Ask(3, first, 1);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 512u);
        EXPECT_EQ(r->value, 5u);
    }
    auto none = driver->Ask(3, 0, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->value, 87u);
    EXPECT_TRUE(log.Parts().empty());
}

TEST_F(DiskTest, DestroyingAWaitingSourceEndsItsThreadAtOnce) {
    WriteHead(1024);
    AddPart(P);
    Start();
    ASSERT_TRUE(driver->Ask(1).has_value()); // the thread is serving
    auto start = std::chrono::steady_clock::now();
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Nobody answers any more.
    EXPECT_FALSE(driver->Ask(1, 0, 0, 300).has_value());
}

// A thread still unpacking when the wait limit has passed is waited for: it finishes its
// request on the intact source, and only then does the source go.
TEST_F(DiskTest, DestructionWaitsOnForAThreadThatIsStillUnpacking) {
    WriteHead(1024);
    Gate gate;
    AddPart(P).gate = &gate;
    Start();
    std::optional<Response> answer;
    std::thread asker([&] { answer = driver->Ask(3, 1, 4, 30000); });
    ASSERT_TRUE(gate.WaitEntered(std::chrono::seconds(5)));

    std::atomic<bool> destroyed = false;
    std::thread destroyer([&] {
        source.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    EXPECT_FALSE(destroyed);
    gate.Open();
    destroyer.join();
    asker.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 768u);
    EXPECT_TRUE(answer->sectors.substr(0, 2048) == DiskBytes(1, 4));
}

// Stopping within the limit gives a thread still unpacking up and says so: the source must then
// be let go, and the thread finishes its request on it, intact, when the unpacker answers.
TEST_F(DiskTest, AThreadStillUnpackingAtTheLimitIsLetGoWithTheIntactSource) {
    WriteHead(1024);
    Gate gate;
    AddPart(P).gate = &gate;
    Start();
    std::optional<Response> answer;
    std::thread asker([&] { answer = driver->Ask(3, 1, 4, 30000); });
    ASSERT_TRUE(gate.WaitEntered(std::chrono::seconds(5)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(source->StopWithinLimit());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDiskStopWaitMs));
    EXPECT_TRUE(source->IsUnpacking());
    VirtualDiskSource* letGo = source.release();
    gate.Open();
    asker.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 768u);
    EXPECT_TRUE(answer->sectors.substr(0, 2048) == DiskBytes(1, 4));
    // The stop event still ends the thread once its request is done.
    EXPECT_TRUE(letGo->StopWithinLimit());
    EXPECT_FALSE(letGo->IsUnpacking());
    delete letGo;
}

} // namespace

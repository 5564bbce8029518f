// The package format: record encoding, unpacking plain and scrambled
// packages, the refusals, and the packer.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/test_utility/file_pack.h"
#include "common/test_utility/scramble.h"
#include "crc_reference.h"
#include "reference/literal_scramble.h"
#include "test_support.h"

using ut_test::bitwise_crc16;
using ut_test::exists;
using ut_test::file_size;
using ut_test::list_dir;
using ut_test::log_messages;
using ut_test::read_file;
using ut_test::write_file;

namespace {

using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

std::string le32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    }
    return s;
}

// Reverses le32 by walking from byte at+3 down to byte at, so the byte shifted in last is the
// lowest. The caller must keep at+3 inside the string, because operator[] is not bounds-checked.
int32_t get_le32(const std::string& s, size_t at) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i) {
        u = u << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    }
    return static_cast<int32_t>(u);
}

// One 40-byte slot of the record: a 32-byte name field, then the start offset and size as
// little-endian 32-bit values.
struct Entry {
    std::string name; // up to 32 bytes, padded with NULs
    int32_t start;
    int32_t size;
};

// Builds the 808-byte record: an 8-byte header of struct size and count, then one 40-byte slot per
// entry, with unused slots zeroed by the final resize. The count is written apart from the
// entries, so tests can build records whose count and slots disagree.
std::string make_record(int32_t struct_size, int32_t count, const std::vector<Entry>& entries) {
    std::string r = le32(struct_size) + le32(count);
    for (const Entry& e : entries) {
        std::string field = e.name;
        // A name of exactly 32 bytes keeps no NUL terminator, and a longer one is cut to 32.
        field.resize(32, '\0');
        r += field + le32(e.start) + le32(e.size);
    }
    // 8 + 20 * 40 = 808, so twenty slots fill the record exactly and any further slot is cut off.
    r.resize(808, '\0');
    return r;
}

// Appends the checksum of all bytes but the last, low byte first.
std::string with_crc(const std::string& body) {
    // The empty case is guarded so size() - 1 cannot wrap around. For a package body of record
    // plus data, the last data byte is left out of the checksum, as pack_files does: 816 bytes in
    // gives a checksum over 815.
    uint16_t crc = bitwise_crc16(reinterpret_cast<const unsigned char*>(body.data()),
                                 body.empty() ? 0 : body.size() - 1);
    return body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// A well-formed package of the files in the order given.
std::string make_package(const std::vector<std::pair<std::string, std::string>>& files) {
    // Data starts right after the record, and each file starts where the previous one ends. For
    // example, files of 3 and 5 bytes get starts 808 and 811, and the data is 8 bytes.
    std::vector<Entry> entries;
    std::string data;
    int32_t at = 808;
    for (const auto& f : files) {
        entries.push_back({f.first, at, static_cast<int32_t>(f.second.size())});
        at += static_cast<int32_t>(f.second.size());
        data += f.second;
    }
    // With no files, slot 0 still reads as start 808, size 0, under a count of 0. This matches
    // what pack_files writes for an empty folder, and an entry 0 at 808 is what marks a package as
    // plain.
    if (entries.empty()) {
        entries.push_back({"", 808, 0});
    }
    return with_crc(make_record(808, static_cast<int32_t>(files.size()), entries) + data);
}

std::string scrambled(std::string package) {
    // The bytes are copied into a vector because crypt_bytes scrambles an unsigned char buffer in
    // place, given its length as int32.
    std::vector<unsigned char> b(package.begin(), package.end());
    literal::crypt_bytes(b.data(), static_cast<int32_t>(b.size()));
    return std::string(b.begin(), b.end());
}

// Names of a folder in the order in which the system lists them.
std::vector<std::string> listing_order(const std::string& dir, const std::string& skip) {
    // readdir order is not sorted, so this predicts the order in which pack_files takes the files.
    // The package's own name is skipped, and an unopenable folder gives an empty list.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != skip) {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

// The entries of a package's record that are in use.
std::vector<Entry> entries_of(const std::string& package) {
    std::vector<Entry> entries;
    // The count at offset 4 is capped at 20, so a wrong count never reads past the last slot. Slot
    // i starts at 8 + 40 * i.
    int32_t count = get_le32(package, 4);
    for (int32_t i = 0; i < count && i < 20; ++i) {
        size_t at = 8 + 40 * static_cast<size_t>(i);
        std::string name = package.substr(at, 32);
        // If the field holds no NUL, find returns npos and all 32 bytes are kept as the name.
        name = name.substr(0, name.find('\0'));
        entries.push_back({name, get_le32(package, at + 32), get_le32(package, at + 36)});
    }
    return entries;
}

bool checksum_is_right(const std::string& package) {
    // The stored checksum is checked by stripping the last two bytes and appending a fresh
    // checksum with with_crc. Anything shorter than two bytes counts as wrong.
    return package.size() >= 2 && with_crc(package.substr(0, package.size() - 2)) == package;
}

Files read_folder(const std::string& dir) {
    Files files;
    for (const std::string& name : list_dir(dir)) {
        // Builds a map of name to contents, so a folder compares directly against a Files value.
        files[name] = read_file(dir + "/" + name);
    }
    return files;
}

// Each test gets a temporary directory with empty src and out folders, and reads back the log
// lines the code under test writes.
class Pack : public ut_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_everything_in_one_file();
        // ASSERT here stops the test if the fixture folders cannot be made.
        ASSERT_EQ(mkdir(path("src").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
    }
    void make_folder(const std::string& dir, const Files& files) {
        // The mkdir result is ignored, so the helper also fills src, which SetUp has already
        // created.
        mkdir(path(dir).c_str(), 0700);
        for (const auto& f : files) {
            write_file(path(dir + "/" + f.first), f.second);
        }
    }
    // Every unpack through this helper writes into out, so a second unpack of the same entry names
    // appends to files left there.
    int unpack(const std::string& package) {
        return unpack_files(package.c_str(), folder("out").c_str());
    }
    // Messages of one level, "[E] ..." for errors.
    Lines messages_of(char level) {
        Lines out;
        for (const std::string& m : log_messages()) {
            // Index 1 is the level letter of "[X] ..."; each message is taken to have at least two
            // characters.
            if (m[1] == level) {
                out.push_back(m);
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// The record on bytes

TEST(PackRecord, EveryByteIsCarriedBothWays) {
    // A fixed seed makes the random records the same on every run.
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        // Fully random bytes include garbage after each name's NUL and in unused slots, so the
        // round trip passes only if decoding keeps every byte.
        unsigned char bytes[808];
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(rng());
        }
        packed_info info;
        decode_packed_info(bytes, &info);
        unsigned char again[808];
        encode_packed_info(&info, again);
        ASSERT_EQ(memcmp(bytes, again, 808), 0);
    }
}

TEST(PackRecord, FieldsAreLittleEndianAtTheirOffsets) {
    // A count of 3 over two filled slots, a negative start, and a size with four distinct bytes
    // check sign handling and byte order at every field offset.
    std::string r = make_record(808, 3, {{"first", 808, 5}, {"second", -2, 0x01020304}});
    packed_info info;
    decode_packed_info(reinterpret_cast<const unsigned char*>(r.data()), &info);
    EXPECT_EQ(info.pack_struct_size, 808);
    EXPECT_EQ(info.files_count, 3);
    EXPECT_STREQ(info.entries[0].name, "first");
    EXPECT_EQ(info.entries[0].start_pointer, 808);
    EXPECT_EQ(info.entries[0].size, 5);
    EXPECT_STREQ(info.entries[1].name, "second");
    EXPECT_EQ(info.entries[1].start_pointer, -2);
    EXPECT_EQ(info.entries[1].size, 0x01020304);
    unsigned char back[808];
    encode_packed_info(&info, back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 808), r);
}

// ---------------------------------------------------------------------------
// Packing and unpacking

TEST_F(Pack, TwoFilePackageByteForByte) {
    const Files files = {{"a.txt", "abc"}, {"b.txt", "12345"}};
    make_folder("src", files);
    // pack_files writes the package into the folder it packs, under the given name.
    ASSERT_EQ(pack_files(folder("src").c_str(), "pack.f"), 1);

    // Entries in the order in which the folder lists its files.
    std::vector<std::string> order = listing_order(path("src"), "pack.f");
    ASSERT_EQ(order.size(), 2u);
    // The expected package is built by hand in the listing order, independent of make_package.
    std::string expected = le32(808) + le32(2);
    std::string data;
    int32_t at = 808;
    for (const std::string& name : order) {
        std::string field = name;
        field.resize(32, '\0');
        int32_t size = static_cast<int32_t>(files.at(name).size());
        expected += field + le32(at) + le32(size);
        at += size;
        data += files.at(name);
    }
    // 8 + 2 * 40 + 18 * 40 = 808 puts the data right after the record: "abc" and "12345" make 8
    // data bytes.
    expected += std::string(18 * 40, '\0') + data;
    // 808 + 8 = 816 bytes, and the checksum covers all but the last, so 815. Two checksum bytes
    // give 818.
    uint16_t crc = bitwise_crc16(reinterpret_cast<const unsigned char*>(expected.data()), 815);
    expected += static_cast<char>(crc & 0xFF);
    expected += static_cast<char>(crc >> 8);
    ASSERT_EQ(expected.size(), 818u);
    std::string package = read_file(path("src/pack.f"));
    EXPECT_EQ(package, expected);

    const std::string pkg = path("src/pack.f");
    // The log prints the checksum as signed 16-bit, so a value above 32767 shows as negative.
    const std::string crc_text = std::to_string(static_cast<int16_t>(crc));
    Lines lines = {"[I] Create packed file start: " + pkg, "[I] write packed info DONE"};
    for (const std::string& name : order) {
        lines.push_back("[I] COPY file to packed: [" + path("src/" + name) + "] -> [" + pkg + "]");
    }
    // "Size of file = 816" is the package length before the two checksum bytes are appended.
    Lines tail = {"[I] Write packed info DONE",      "[I] Create packed has DONE",
                  "[I] Size of file = 816",          "[I] tmp_crc = " + crc_text,
                  "[I] crc of packet = " + crc_text, "[I] write crc to file: " + pkg};
    lines.insert(lines.end(), tail.begin(), tail.end());
    EXPECT_EQ(log_messages(), lines);

    // Read as plain and extracted, without a look at the checksum.
    ASSERT_EQ(unpack(pkg), 1);
    EXPECT_EQ(read_folder(path("out")), files);
    EXPECT_EQ(read_file(pkg), expected) << "a plain package is never changed";
}

// The fixture folder of the golden packages under tests/data.
const Files kFixture = {
    {"alpha.txt", "first file of the fixture\n"},
    {"empty.bin", ""},
    {"pattern.bin",
     [] {
         // 9000 bytes of the byte pattern (i * 31 + 7) mod 256, long enough to cross several read
         // chunks.
         std::string s(9000, '\0');
         for (size_t i = 0; i < s.size(); ++i) {
             s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
         }
         return s;
     }()},
    {"work_list.f", "0001 run.sh\n"},
};

// Drives the writer core with an explicit order, so the result does not depend on the listing
// order as pack_files' output does. The folder is joined to each name without a separator, so it
// must already end in one. The first refused file returns 0 without pack_finish.
int pack_in_order(const std::string& source_folder, const std::vector<std::string>& names,
                  const std::string& package) {
    pack_writer w;
    if (!pack_begin(&w, package.c_str())) {
        return 0;
    }
    for (const std::string& name : names) {
        if (!pack_add_file(&w, (source_folder + name).c_str(), name.c_str())) {
            return 0;
        }
    }
    return pack_finish(&w);
}

TEST_F(Pack, GoldenPackagesAreTheSameOnEveryTarget) {
    make_folder("src", kFixture);
    std::vector<std::string> names;
    for (const auto& f : kFixture) {
        // std::map iterates in key order, so the names come out sorted.
        names.push_back(f.first); // name order
    }
    ASSERT_EQ(pack_in_order(folder("src"), names, path("plain.f")), 1);
    const std::string golden = read_file(UT_TEST_DATA_DIR "/golden_package.f");
    const std::string golden_scrambled = read_file(UT_TEST_DATA_DIR "/golden_package_scrambled.f");
    // Record, then the file sizes 26 + 0 + 9000 + 12, then 2 checksum bytes.
    ASSERT_EQ(golden.size(), 808u + 26 + 9000 + 12 + 2);
    EXPECT_EQ(read_file(path("plain.f")), golden);
    write_file(path("scrambled.f"), golden);
    // crypt_file scrambles the package in place and returns 1 on success.
    ASSERT_EQ(crypt_file(path("scrambled.f").c_str()), 1);
    EXPECT_EQ(read_file(path("scrambled.f")), golden_scrambled);

    // The golden files themselves, from the definitions alone.
    std::vector<std::pair<std::string, std::string>> in_order(kFixture.begin(), kFixture.end());
    // Comparing the golden files with make_package over the same sorted order ties the helpers and
    // the stored data together.
    EXPECT_EQ(golden, make_package(in_order));
    EXPECT_EQ(golden_scrambled, scrambled(golden));

    // pack_files writes the same bytes as the core for the order in which
    // it finds the files.
    ASSERT_EQ(pack_files(folder("src").c_str(), "listed.f"), 1);
    // The core is fed the names in pack_files' listing order, skipping listed.f, which is the
    // package pack_files itself wrote.
    ASSERT_EQ(pack_in_order(folder("src"), listing_order(path("src"), "listed.f"), path("core.f")),
              1);
    EXPECT_EQ(read_file(path("src/listed.f")), read_file(path("core.f")));

    // The scrambled golden package must unpack back to the fixture.
    ASSERT_EQ(unpack(path("scrambled.f")), 1);
    EXPECT_EQ(read_folder(path("out")), kFixture);
}

// Folders of 0 to 20 files of 0 to a few hundred kilobytes: packed,
// scrambled, unpacked.
TEST_F(Pack, RoundTripsOfRandomFolders) {
    std::mt19937 rng(20260214);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    // Counts include 0, 1 and the 20-file limit, each reached twice at 20.
    const int counts[] = {0, 1, 2, 20, 7, 13, 3, 20, 5, 11};
    int round = 0;
    for (int count : counts) {
        std::string src = "src" + std::to_string(round);
        std::string out = "out" + std::to_string(round);
        ++round;
        Files files;
        while (static_cast<int>(files.size()) < count) {
            std::string name;
            // Names of 1 to 31 characters fit the 32-byte field with room for a NUL. A repeated
            // name just replaces a map value, so the loop runs until count distinct names exist.
            size_t length = 1 + rng() % 31;
            for (size_t i = 0; i < length; ++i) {
                name += alphabet[rng() % (sizeof(alphabet) - 1)];
            }
            // These names would clash with the directory entries or with the package pack_files
            // writes.
            if (name == "." || name == ".." || name == "pack.f") {
                continue;
            }
            unsigned pick = rng() % 100;
            // Roughly 15% empty, 55% under 3000 bytes, 25% under 60000 and 5% under 400000.
            size_t size = pick < 15   ? 0
                          : pick < 70 ? rng() % 3000
                          : pick < 95 ? rng() % 60000
                                      : rng() % 400000;
            std::string content(size, '\0');
            for (char& c : content) {
                c = static_cast<char>(rng());
            }
            files[name] = content;
        }
        make_folder(src, files);
        ASSERT_EQ(mkdir(path(out).c_str(), 0700), 0);
        ASSERT_EQ(pack_files(folder(src).c_str(), "pack.f"), 1) << "round " << round;
        std::string package = path(src + "/pack.f");
        std::string plain = read_file(package);
        ASSERT_TRUE(checksum_is_right(plain));
        ASSERT_EQ(crypt_file(package.c_str()), 1);
        // The first 8 bytes are the record header. Their changing shows crypt_file really
        // scrambled the file before the unpack.
        ASSERT_NE(read_file(package).substr(0, 8), plain.substr(0, 8));
        ASSERT_EQ(unpack_files(package.c_str(), folder(out).c_str()), 1) << "round " << round;
        ASSERT_EQ(read_folder(path(out)), files) << "round " << round;
        // Unpacking a scrambled package leaves the plain bytes on disk.
        EXPECT_EQ(read_file(package), plain) << "left unscrambled";
    }
    Lines info = messages_of('I');
    // One line of each kind per round, ten rounds.
    EXPECT_EQ(std::count(info.begin(), info.end(), "[I] file is crypted, need to repare"), 10);
    EXPECT_EQ(std::count(info.begin(), info.end(), "[I] CRC of packed is OK"), 10);
    EXPECT_TRUE(messages_of('E').empty());
}

TEST_F(Pack, ExtractingAppendsToAnExistingFile) {
    // The second entry starts at 808 + 9 = 817, as the expected log line shows.
    write_file(path("pkg"), make_package({{"x.txt", "new bytes"}, {"y.txt", "why"}}));
    // The existing content is kept and the extracted bytes are appended after it.
    write_file(path("out/x.txt"), "old bytes|");
    ASSERT_EQ(unpack(path("pkg")), 1);
    EXPECT_EQ(read_file(path("out/x.txt")), "old bytes|new bytes");
    EXPECT_EQ(read_file(path("out/y.txt")), "why");
    EXPECT_EQ(log_messages(),
              (Lines{"[I] EXTRACT_FILE: packed_name = " + path("pkg") +
                         "; file_name = " + path("out/x.txt") + "; start_pointer = 808; size = 9",
                     "[I] EXTRACT_FILE: packed_name = " + path("pkg") + "; file_name = " +
                         path("out/y.txt") + "; start_pointer = 817; size = 3"}));
}

// ---------------------------------------------------------------------------
// Reading: the edge cases of the format

TEST_F(Pack, PlainPackageChecksumIsNotChecked) {
    std::string package = make_package({{"f", "content"}});
    package[package.size() - 1] ^= 0x55;
    write_file(path("bad_crc"), package);
    ASSERT_EQ(unpack(path("bad_crc")), 1);
    EXPECT_EQ(read_file(path("out/f")), "content");
    // No checksum at all.
    write_file(path("no_crc"), package.substr(0, package.size() - 2));
    // src is used because out/f already exists from the first unpack, and a second extraction
    // there would append.
    ASSERT_EQ(unpack_files(path("no_crc").c_str(), folder("src").c_str()), 1);
    EXPECT_EQ(read_file(path("src/f")), "content");
}

TEST_F(Pack, ScrambledPackageWithAWrongChecksum) {
    std::string package = make_package({{"f", "content"}});
    // The stored checksum is read low byte first, matching with_crc.
    uint16_t stored =
        static_cast<uint16_t>(static_cast<unsigned char>(package[package.size() - 2]) |
                              static_cast<unsigned char>(package[package.size() - 1]) << 8);
    uint16_t computed = stored;
    // XOR with 0x8001 changes both the top and bottom bits, so the stored value always differs
    // from the computed one. It also flips the sign of the int16 shown in the log.
    stored ^= 0x8001;
    package[package.size() - 2] = static_cast<char>(stored & 0xFF);
    package[package.size() - 1] = static_cast<char>(stored >> 8);
    write_file(path("pkg"), scrambled(package));
    ASSERT_EQ(unpack(path("pkg")), 0);
    EXPECT_TRUE(list_dir(path("out")).empty());
    // The failed check happens after the package was unscrambled on disk, and the file stays
    // plain.
    EXPECT_EQ(read_file(path("pkg")), package) << "left unscrambled on disk";
    EXPECT_EQ(messages_of('E'),
              (Lines{"[E] CRC error: read crc = " + std::to_string(static_cast<int16_t>(stored)) +
                     ", calc_crc = " + std::to_string(static_cast<int16_t>(computed))}));
    EXPECT_EQ(messages_of('I').front(), "[I] file is crypted, need to repare");
}

// The checksum the unpacker will read, without converting the file: plain
// and scrambled packages of lengths on both sides of a chunk's end, a wrong
// stored checksum as it stands, a file too short for a package.
TEST_F(Pack, StoredChecksumIsReadAsTheUnpackerReadsIt) {
    // The package is 808 + content + 2 bytes, so 3285, 3286 and 3287 give packages of 4095, 4096
    // and 4097 bytes, just around a 4096-byte boundary.
    for (size_t content : {0u, 3285u, 3286u, 3287u, 7000u}) {
        std::string package = make_package({{"f", std::string(content, 'x')}});
        package[package.size() - 1] ^= 0x40; // stored, not computed
        const uint16_t stored =
            static_cast<uint16_t>(static_cast<unsigned char>(package[package.size() - 2]) |
                                  static_cast<unsigned char>(package[package.size() - 1]) << 8);
        for (int scramble = 0; scramble < 2; ++scramble) {
            const std::string bytes = scramble ? scrambled(package) : package;
            write_file(path("pkg"), bytes);
            int64_t length = 0;
            uint16_t crc = 0;
            // Both the plain and the scrambled copy must give the stored checksum of the plain
            // package and the full length.
            ASSERT_EQ(read_stored_checksum(path("pkg").c_str(), &length, &crc), 1) << content;
            EXPECT_EQ(length, static_cast<int64_t>(package.size()));
            EXPECT_EQ(crc, stored) << "length " << package.size() << " scrambled " << scramble;
            EXPECT_EQ(read_file(path("pkg")), bytes) << "the file is not changed";
        }
    }
    // 809 bytes is one past the record but short of record plus two checksum bytes. The
    // expectations show length set to 809 and crc left at 7.
    write_file(path("short"), std::string(809, 'x'));
    int64_t length = 0;
    uint16_t crc = 7;
    EXPECT_EQ(read_stored_checksum(path("short").c_str(), &length, &crc), 0);
    EXPECT_EQ(length, 809);
    EXPECT_EQ(crc, 7);
    // A missing file fails with exactly one error line.
    EXPECT_EQ(read_stored_checksum(path("none").c_str(), &length, &crc), 0);
    EXPECT_EQ(messages_of('E'), (Lines{"[E] failed to open packed file: " + path("none")}));
}

TEST_F(Pack, ScrambledRecordThatIsConsistentButNot808) {
    // pack_struct_size and entry 0's start_pointer both 900: it passes the
    // second test, and the entries are read from their own offsets.
    std::string body = make_record(900, 2, {{"one", 900, 3}, {"two", 903, 4}});
    // 808 + 92 filler bytes = 900, so "111" lies at 900 and "2222" at 903, where the entries
    // point.
    body += std::string(92, '#') + "111" + "2222";
    write_file(path("pkg"), scrambled(with_crc(body)));
    ASSERT_EQ(unpack(path("pkg")), 1);
    EXPECT_EQ(read_folder(path("out")), (Files{{"one", "111"}, {"two", "2222"}}));
}

TEST_F(Pack, ScrambledRecordThatIsInconsistent) {
    // The four dots fill 808 to 811, so the entry's data starts at 812, disagreeing with the
    // struct size of 808.
    std::string body = make_record(808, 1, {{"one", 812, 3}}) + "....111";
    write_file(path("pkg"), scrambled(with_crc(body)));
    ASSERT_EQ(unpack(path("pkg")), 0);
    EXPECT_EQ(messages_of('E'),
              (Lines{"[E] Error in pack info after encrypt: pack_struct_size [808] != "
                     "start_pointer [812]"}));
    EXPECT_TRUE(list_dir(path("out")).empty());
}

TEST_F(Pack, PackageOfNoFiles) {
    // Count 0 and entry 0 at 808: the package is plain, nothing is extracted and nothing is
    // logged.
    write_file(path("empty"), with_crc(make_record(808, 0, {{"", 808, 0}})));
    EXPECT_EQ(unpack(path("empty")), 1);
    EXPECT_TRUE(log_messages().empty()) << "plain, nothing extracted";
    // Entry 0 not at 808: taken as scrambled, unscrambled, checksum wrong.
    std::string other = with_crc(make_record(808, 0, {}));
    write_file(path("other"), other);
    EXPECT_EQ(unpack(path("other")), 0);
    Lines errors = messages_of('E');
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[E] CRC error: read crc = ", 0), 0u) << errors[0];
    EXPECT_EQ(log_messages().front(), "[I] file is crypted, need to repare");
}

TEST_F(Pack, EntriesAtTheEdgesOfThePackage) {
    // 31 characters plus a NUL fill the 32-byte name field.
    const std::string name31(31, 'n');
    // Entries: empty, past the end, running past the end, a 31-character name.
    std::string body = make_record(
        808, 4,
        {{"empty", 808, 0}, {"past_end", 5000, 10}, {"runs_over", 811, 100}, {name31, 808, 3}});
    // "abcdefgh" occupies 808 to 815, and "zz" adds 816 and 817 where a checksum would stand.
    body += "abcdefgh";
    write_file(path("pkg"), body + "zz");
    // runs_over starts at 811 and takes "defgh" plus "zz" up to the end of file, 7 bytes instead
    // of 100. past_end is created empty, and name31 takes "abc" from 808.
    ASSERT_EQ(unpack(path("pkg")), 1);
    EXPECT_EQ(read_folder(path("out")),
              (Files{{"empty", ""}, {"past_end", ""}, {"runs_over", "defghzz"}, {name31, "abc"}}));
}

TEST_F(Pack, FailingEntryEndsTheUnpacking) {
    // The negative start of f3 cannot be sought to, so f4 and f5 are never reached.
    std::string body = make_record(
        808, 5, {{"f1", 808, 1}, {"f2", 809, 1}, {"f3", -5, 1}, {"f4", 810, 1}, {"f5", 811, 1}});
    // f1 takes "1" at 808 and f2 takes "2" at 809.
    write_file(path("pkg"), body + "1245");
    ASSERT_EQ(unpack(path("pkg")), 0);
    // The failing entry's file was created before the positioning failed.
    EXPECT_EQ(read_folder(path("out")), (Files{{"f1", "1"}, {"f2", "2"}, {"f3", ""}}));
    EXPECT_EQ(messages_of('E'), (Lines{"[E] failed to seek to -5 of packed file",
                                       "[E] failed to extract file: " + path("out/f3")}));
}

// Refused as a whole before anything is extracted, plain or scrambled.
TEST_F(Pack, UnsafeRecordsAreRefused) {
    struct Case {
        std::string record;
        std::string reason;
    };
    // 32 non-NUL bytes leave the name field unterminated.
    const std::string full(32, 'x');
    // Twenty valid slots under a count of 21 show that the count alone is refused.
    std::vector<Entry> twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.push_back({"f" + std::to_string(i), 808, 0});
    }
    const Case cases[] = {
        {make_record(808, 21, twenty), "files_count out of range: 21"},
        {make_record(808, -1, {{"a", 808, 0}}), "files_count out of range: -1"},
        {make_record(808, 2, {{"a", 808, 0}, {full, 808, 0}}), "name of entry 1 is not terminated"},
        {make_record(808, 1, {{"", 808, 0}}), "name of entry 0 is empty"},
        {make_record(808, 2, {{"a", 808, 0}, {"../evil", 808, 1}}),
         "name of entry 1 is not a bare file name: ../evil"},
        {make_record(808, 1, {{"sub/x", 808, 0}}),
         "name of entry 0 is not a bare file name: sub/x"},
        {make_record(808, 1, {{"/etc/x", 808, 0}}),
         "name of entry 0 is not a bare file name: /etc/x"},
        {make_record(808, 1, {{".", 808, 0}}), "name of entry 0 is not a bare file name: ."},
        {make_record(808, 1, {{"..", 808, 0}}), "name of entry 0 is not a bare file name: .."},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (bool scramble : {false, true}) {
            std::string pkg = path("pkg" + std::to_string(n++));
            // One data byte "z" after the record, then the checksum.
            std::string package = with_crc(c.record + "z");
            write_file(pkg, scramble ? scrambled(package) : package);
            // The logs are cleared and the log state reset, so each case sees only its own error
            // line.
            ut_test::remove_tree(path("logs"));
            ut_test::reset_log_state();
            EXPECT_EQ(unpack(pkg), 0) << c.reason;
            EXPECT_TRUE(list_dir(path("out")).empty()) << c.reason;
            EXPECT_EQ(messages_of('E'), (Lines{"[E] " + c.reason}));
        }
    }
    // Entries past files_count carry no meaning, whatever their names.
    write_file(path("fine"),
               with_crc(make_record(808, 1, {{"a", 808, 1}, {"../x", 808, 1}}) + "z"));
    EXPECT_EQ(unpack(path("fine")), 1);
    EXPECT_EQ(read_folder(path("out")), (Files{{"a", "z"}}));
}

// A name with a line end or an escape byte would forge log lines and drive
// terminals: refused like a folder in the name, and shown escaped.
TEST_F(Pack, NamesWithControlBytesAreRefusedAndShownEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    } const cases[] = {
        {"a\nb", "a\\x0ab"},           {"run.sh\r", "run.sh\\x0d"},
        {"\x1b[2Jx", "\\x1b[2Jx"},     {"del\x7f", "del\\x7f"},
        {"tab\tname", "tab\\x09name"}, {"x\n01.01 [E] forged line", "x\\x0a01.01 [E] forged line"},
    };
    // Each run gets its own package file name.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        for (bool scramble : {false, true}) {
            std::string pkg = path("pkg" + std::to_string(n++));
            std::string package = make_package({{"ok", "fine"}, {c.name, "bad"}});
            write_file(pkg, scramble ? scrambled(package) : package);
            ut_test::remove_tree(path("logs"));
            ut_test::reset_log_state();
            EXPECT_EQ(unpack(pkg), 0);
            EXPECT_TRUE(list_dir(path("out")).empty()) << "refused before anything is written";
            EXPECT_EQ(messages_of('E'),
                      (Lines{"[E] name of entry 1 is not a bare file name: " + c.shown}));
            // The raw name, control bytes included, must not appear anywhere in the log.
            EXPECT_EQ(ut_test::all_log_text().find(c.name), std::string::npos);
        }
    }
    // The packer refuses such a name as well, and shows it escaped.
    write_file(path("src/a"), "a");
    pack_writer w;
    ASSERT_EQ(pack_begin(&w, path("p.f").c_str()), 1);
    // The refused name leaves the writer's count at 0, so nothing was recorded for it.
    EXPECT_EQ(pack_add_file(&w, path("src/a").c_str(), "a\nb"), 0);
    EXPECT_EQ(w.info.files_count, 0);
    EXPECT_NE(ut_test::all_log_text().find("not a bare file name: a\\x0ab"), std::string::npos);
}

// The package copy lies in the folder it is unpacked into: an entry named as
// the copy appends to the very file being read. Nothing past the package's
// length at the start is read, so a declared 256 MiB do not grow it.
TEST_F(Pack, EntryNamedAsThePackageDoesNotFeedOnItself) {
    // 256 MiB, far more than the package holds, so the entry reads only what the file has.
    const int32_t huge = 256 * 1024 * 1024;
    std::string body = make_record(808, 2, {{"work_list.f", 808, 4}, {"command.f", 812, huge}});
    body += "<0>\n";
    // 808 + 4 + 30 data bytes + 2 checksum bytes make a 844-byte package.
    body += std::string(30, 'c');
    const std::string package = with_crc(body);
    for (bool scramble : {false, true}) {
        SCOPED_TRACE(scramble ? "scrambled" : "plain");
        ut_test::remove_tree(path("out"));
        ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
        // The package is written under the name of its second entry, so extracting command.f
        // appends to the package itself.
        write_file(path("out/command.f"), scramble ? scrambled(package) : package);
        EXPECT_EQ(unpack_files(path("out/command.f").c_str(), folder("out").c_str()), 1);
        // The copy and what the entry took of it: its bytes from 812 to the end.
        EXPECT_EQ(file_size(path("out/command.f")),
                  static_cast<long long>(package.size() + package.size() - 812));
        EXPECT_EQ(read_file(path("out/work_list.f")), "<0>\n");
    }
    // extract_file on its own reads up to the length the package has when
    // it is opened.
    write_file(path("self.f"), "0123456789");
    // The ten-byte file is read from offset 2 only up to its length at opening, so "23456789" is
    // appended once.
    EXPECT_EQ(extract_file(path("self.f").c_str(), path("self.f").c_str(), 2, huge), 1);
    EXPECT_EQ(read_file(path("self.f")), "012345678923456789");
    // With a fifth argument of 4, only bytes 0 to 3 are copied.
    EXPECT_EQ(extract_file(path("self.f").c_str(), path("copy").c_str(), 0, huge, 4), 1);
    EXPECT_EQ(read_file(path("copy")), "0123");
}

// A check hands the entries to a sink: the same checks and the same bytes
// as the files unpacking writes (entries of one name joined), a begin call
// of no bytes for each entry, an empty one too, and nothing written into the
// folder. A refusal of the record refuses before the sink hears of it, and a
// sink that fails fails the unpacking.
struct Heard {
    // Names from calls with length 0, in call order; these are the begin calls.
    std::vector<std::string> begun;
    // All bytes heard per name, appended across calls, so entries of one name join.
    std::map<std::string, std::string> bytes;
    int fail_after = -1; // calls before the sink refuses; -1 never
};

// Refuses once fail_after reaches 0. From -1 the counter only goes further down, so that sink
// never refuses. Data must be non-null even on the zero-length begin call.
int hear(void* context, const char* name, const unsigned char* data, int length) {
    Heard* heard = static_cast<Heard*>(context);
    if (heard->fail_after == 0) {
        return 0;
    }
    --heard->fail_after;
    EXPECT_NE(data, nullptr);
    if (length == 0) {
        heard->begun.push_back(name);
    }
    heard->bytes[name].append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return 1;
}

TEST_F(Pack, SinkTakesWhatUnpackingWritesAndNothingIsWritten) {
    // "a" appears twice: 3 bytes "abc" at 812, then 7 bytes "<0>\nabc" from 808. Both go to one
    // name, joined as "abc<0>\nabc". "empty" has size 0 at 815.
    std::string body = make_record(
        808, 4, {{"work_list.f", 808, 4}, {"a", 812, 3}, {"empty", 815, 0}, {"a", 808, 7}});
    body += "<0>\nabc";
    const std::string package = with_crc(body);
    for (bool scramble : {false, true}) {
        SCOPED_TRACE(scramble ? "scrambled" : "plain");
        ut_test::remove_tree(path("out"));
        ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
        write_file(path("p.f"), scramble ? scrambled(package) : package);
        Heard heard;
        const unpack_sink sink = {hear, &heard};
        // The extra arguments pass 0 and the sink, and with a sink the out folder must stay empty.
        ASSERT_EQ(unpack_files(path("p.f").c_str(), folder("out").c_str(), 0, &sink), 1);
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
        // One begin call per entry in record order, including the empty entry and both of "a".
        EXPECT_EQ(heard.begun, (std::vector<std::string>{"work_list.f", "a", "empty", "a"}));
        // The files unpacking writes, byte for byte.
        write_file(path("p.f"), scramble ? scrambled(package) : package);
        ASSERT_EQ(unpack(path("p.f")), 1);
        for (const auto& f : heard.bytes) {
            EXPECT_EQ(read_file(path("out/" + f.first)), f.second) << f.first;
        }
        EXPECT_EQ(heard.bytes["a"], "abc<0>\nabc");
    }
    // A record the daemon refuses is refused before the sink hears of it.
    write_file(path("bad.f"), with_crc(make_record(808, 1, {{"../x", 808, 1}}) + "x"));
    Heard none;
    const unpack_sink to_none = {hear, &none};
    EXPECT_EQ(unpack_files(path("bad.f").c_str(), folder("out").c_str(), 0, &to_none), 0);
    EXPECT_TRUE(none.begun.empty());
    // A sink that refuses fails the unpacking, at the entry's begin or its bytes.
    for (int after : {0, 1}) {
        Heard failing;
        failing.fail_after = after;
        const unpack_sink to_failing = {hear, &failing};
        write_file(path("p.f"), package);
        EXPECT_EQ(unpack_files(path("p.f").c_str(), folder("out").c_str(), 0, &to_failing), 0);
    }
}

TEST_F(Pack, PackerLinesCarryPackFiles) {
    make_folder("src", {{"a", "abc"}, {"b", "defgh"}});
    ASSERT_EQ(pack_files(folder("src").c_str(), "p.f"), 1);
    // "DD.MM.YYYY hh:mm:ss mmm [I] <file, 29>: <function, 29>: [NNNNN] text"
    std::map<std::string, std::string> function_of;
    for (const std::string& line : ut_test::split_lines(ut_test::all_log_text())) {
        // Lines are fixed-width: the level bracket sits at column 24 and the function name in a
        // 29-character field at 59, with trailing spaces trimmed. The text follows the "] " that
        // closes the [NNNNN] field, searched from 90. A text logged twice keeps the last function.
        if (line.size() > 95 && line[24] == '[') {
            std::string function = line.substr(59, 29);
            function = function.substr(0, function.find_last_not_of(' ') + 1);
            function_of[line.substr(line.find("] ", 90) + 2)] = function;
        }
    }
    const std::string package = path("src/p.f");
    for (const std::string& text :
         {"Create packed file start: " + package, std::string("write packed info DONE"),
          "COPY file to packed: [" + path("src/a") + "] -> [" + package + "]",
          std::string("Write packed info DONE"), std::string("Create packed has DONE"),
          "write crc to file: " + package}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(function_of.count(text), 1u);
        EXPECT_EQ(function_of[text], "pack_files");
    }
    for (const auto& line : function_of) {
        // Any other function in the packer's lines fails the test.
        EXPECT_TRUE(line.second == "pack_files" || line.second == "calc_crc16_of_file")
            << line.second << ": " << line.first;
    }
}

TEST_F(Pack, DestinationPathThatWouldBeCutIsRefused) {
    // A 200-character folder name plus a 31-character entry name. The short entry is not written
    // either, so the check covers all names before extraction starts.
    std::string deep = path("out") + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    const std::string name(31, 'n');
    write_file(path("pkg"), make_package({{"short", "s"}, {name, "long"}}));
    EXPECT_EQ(unpack_files(path("pkg").c_str(), (deep + "/").c_str()), 0);
    EXPECT_TRUE(list_dir(deep).empty());
    EXPECT_EQ(messages_of('E'), (Lines{"[E] destination path too long: " + deep + "/" + name}));
}

// Matches the callback shape of call_with_read_only_folder. The output goes to the package name
// plus "_out/", here ro/pkg_out/.
int unpack_into_out(const char* package) {
    std::string out = std::string(package) + "_out/";
    return unpack_files(package, out.c_str());
}

TEST_F(Pack, ScrambledPackageThatCannotBeWritten) {
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("ro/pkg_out").c_str(), 0755), 0);
    const std::string package = scrambled(make_package({{"f", "x"}}));
    write_file(path("ro/pkg"), package);
    // With a read-only package in a read-only folder, the scrambled package cannot be made plain
    // on disk, and the unpack must fail and leave the file unchanged.
    ASSERT_EQ(chmod(path("ro/pkg").c_str(), 0444), 0);
    ASSERT_EQ(
        ut_test::call_with_read_only_folder(path("ro"), unpack_into_out, path("ro/pkg").c_str()),
        0);
    EXPECT_EQ(read_file(path("ro/pkg")), package);
    EXPECT_EQ(messages_of('E'), (Lines{"[E] failed to open file to crypt: " + path("ro/pkg"),
                                       "[E] failed to encrypt packed: " + path("ro/pkg")}));
}

TEST_F(Pack, ReaderFailures) {
    // 807 bytes is one short of a full record.
    write_file(path("short"), std::string(807, '\0'));
    packed_info info;
    EXPECT_EQ(unpack(path("none")), 0);
    EXPECT_EQ(unpack(path("short")), 0);
    EXPECT_EQ(unpack_files("", folder("out").c_str()), 0);
    EXPECT_EQ(unpack_files(path("short").c_str(), ""), 0);
    EXPECT_EQ(get_info_of_packed("", &info), 0);
    EXPECT_EQ(extract_file("", path("out/x").c_str(), 808, 1), 0);
    EXPECT_EQ(extract_file(path("short").c_str(), "", 808, 1), 0);
    // The destination's folder does not exist, so the file cannot be created.
    EXPECT_EQ(extract_file(path("short").c_str(), path("missing/x").c_str(), 0, 1), 0);
    // The destination is created before the package open fails, which leaves out/x empty.
    EXPECT_EQ(extract_file(path("none").c_str(), path("out/x").c_str(), 0, 1), 0);
    EXPECT_EQ(messages_of('E'), (Lines{
                                    "[E] failed to open packed file: " + path("none"),
                                    "[E] failed to get info of packed: " + path("none"),
                                    "[E] failed to read packed info",
                                    "[E] failed to get info of packed: " + path("short"),
                                    "[E] packed_name is empty",
                                    "[E] unpack_folder is empty",
                                    "[E] packed_name is empty",
                                    "[E] packed_name is empty",
                                    "[E] file_name is empty",
                                    "[E] failed to create file: " + path("missing/x"),
                                    "[E] failed to open source file: " + path("none"),
                                }));
    // The destination was created before the package was found missing.
    EXPECT_EQ(read_file(path("out/x")), "");
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(Pack, PackageInTheFolderIsNotPackedAgain) {
    make_folder("src", {{"a", "1"}, {"b", "22"}, {"c", ""}});
    // The second run must skip the existing pack.f: the bytes are the same and there are 3
    // entries, not 4.
    ASSERT_EQ(pack_files(folder("src").c_str(), "pack.f"), 1);
    std::string first = read_file(path("src/pack.f"));
    ASSERT_EQ(pack_files(folder("src").c_str(), "pack.f"), 1);
    EXPECT_EQ(read_file(path("src/pack.f")), first);
    EXPECT_EQ(entries_of(first).size(), 3u);
}

TEST_F(Pack, EntriesFollowEachOtherAndNamesAreCut) {
    // 40 characters is longer than the field; the record and the extracted file keep the first 31.
    const std::string long_name(40, 'L');
    make_folder("src",
                {{long_name, "long name, full content"}, {"e1", ""}, {"e2", ""}, {"x", "xyz"}});
    ASSERT_EQ(pack_files(folder("src").c_str(), "pack.f"), 1);
    std::string package = read_file(path("src/pack.f"));
    std::vector<Entry> entries = entries_of(package);
    ASSERT_EQ(entries.size(), 4u);
    int32_t at = 808;
    for (const Entry& e : entries) {
        EXPECT_EQ(e.start, at) << e.name; // an empty file starts where the next one does
        at += e.size;
    }
    // The package ends where the last entry ends, plus the two checksum bytes.
    EXPECT_EQ(package.size(), static_cast<size_t>(at) + 2);
    EXPECT_TRUE(checksum_is_right(package));
    ASSERT_EQ(unpack(path("src/pack.f")), 1);
    EXPECT_EQ(read_folder(path("out")), (Files{{long_name.substr(0, 31), "long name, full content"},
                                               {"e1", ""},
                                               {"e2", ""},
                                               {"x", "xyz"}}));
}

TEST_F(Pack, SubFolderStopsThePackingWithoutALine) {
    make_folder("src", {{"a", "aaa"}});
    ASSERT_EQ(mkdir(path("src/sub").c_str(), 0700), 0);
    // A plain subfolder makes pack_files return 0 with no error line and no closing line.
    EXPECT_EQ(pack_files(folder("src").c_str(), "pack.f"), 0);
    EXPECT_TRUE(messages_of('E').empty());
    Lines info = messages_of('I');
    EXPECT_EQ(std::count(info.begin(), info.end(), "[I] Create packed has DONE"), 0);
    // Unfinished: the provisional record, no checksum.
    std::string package = read_file(path("src/pack.f"));
    ASSERT_GE(package.size(), 808u);
    // The header still reads 808 and 0 with zeroed slots, as pack_begin first writes it.
    EXPECT_EQ(package.substr(0, 808), make_record(808, 0, {}));
}

TEST_F(Pack, HiddenSubFolderDoesNotStopThePacking) {
    make_folder("src", {{"a", "aaa"}});
    ASSERT_EQ(mkdir(path("src/.hidden").c_str(), 0700), 0);
    EXPECT_EQ(pack_files(folder("src").c_str(), "pack.f"), 1);
    std::vector<Entry> entries = entries_of(read_file(path("src/pack.f")));
    // The hidden folder is not refused and takes a slot; any entry other than "a" must have size
    // 0.
    ASSERT_EQ(entries.size(), 2u);
    for (const Entry& e : entries) {
        EXPECT_EQ(e.size, e.name == "a" ? 3 : 0) << e.name;
    }
}

TEST_F(Pack, SourceThatCannotBeOpenedFailsAfterFinishing) {
    make_folder("src", {{"a", "aaa"}, {"b", "bb"}});
    // A dangling link is listed as a name but cannot be opened.
    ASSERT_EQ(symlink("nowhere", path("src/gone").c_str()), 0);
    EXPECT_EQ(pack_files(folder("src").c_str(), "pack.f"), 0);
    EXPECT_EQ(messages_of('E'), (Lines{"[E] failed to open source file: " + path("src/gone"),
                                       "[E] failed to add file " + path("src/gone") +
                                           " to packed " + path("src/pack.f")}));
    // Finished with the files listed before it.
    std::string package = read_file(path("src/pack.f"));
    EXPECT_TRUE(checksum_is_right(package));
    std::vector<std::string> order = listing_order(path("src"), "pack.f");
    // The package keeps exactly the files listed before "gone".
    size_t before =
        static_cast<size_t>(std::find(order.begin(), order.end(), "gone") - order.begin());
    EXPECT_EQ(entries_of(package).size(), before);
}

TEST_F(Pack, TwentyFilesAndNoMore) {
    Files files;
    // f0 to f20 with sizes 0 to 20: 21 files, one over the limit.
    for (int i = 0; i < 21; ++i) {
        files["f" + std::to_string(i)] = std::string(static_cast<size_t>(i), 'c');
    }
    make_folder("src", files);
    EXPECT_EQ(pack_files(folder("src").c_str(), "pack.f"), 0);
    std::string package = read_file(path("src/pack.f"));
    // Twenty are packed; the one listed last is refused, and the finished package still gets its
    // checksum.
    EXPECT_EQ(entries_of(package).size(), 20u);
    EXPECT_TRUE(checksum_is_right(package));
    std::vector<std::string> order = listing_order(path("src"), "pack.f");
    ASSERT_EQ(order.size(), 21u);
    const std::string last = path("src/" + order.back());
    EXPECT_EQ(messages_of('E'),
              (Lines{"[E] packed file holds 20 files already, no room for " + last,
                     "[E] failed to add file " + last + " to packed " + path("src/pack.f")}));
    ASSERT_EQ(unpack(path("src/pack.f")), 1);
    // The refused file is the last in listing order, not in name order.
    files.erase(order.back());
    EXPECT_EQ(read_folder(path("out")), files);
}

TEST_F(Pack, EmptyFolderGivesAPlainPackageOfNoFiles) {
    ASSERT_EQ(pack_files(folder("src").c_str(), "pack.f"), 1);
    std::string package = read_file(path("src/pack.f"));
    // An empty folder gives the same bytes as make_package with no files.
    EXPECT_EQ(package, with_crc(make_record(808, 0, {{"", 808, 0}})));
    EXPECT_EQ(unpack(path("src/pack.f")), 1);
    // The scrambled form of the empty package also unpacks without an error.
    ASSERT_EQ(crypt_file(path("src/pack.f").c_str()), 1);
    EXPECT_EQ(unpack(path("src/pack.f")), 1);
    EXPECT_TRUE(messages_of('E').empty());
}

TEST_F(Pack, WriterCore) {
    make_folder("src", {{"a", "aaa"}});
    pack_writer w;
    ASSERT_EQ(pack_begin(&w, path("p.f").c_str()), 1);
    // pack_begin first writes a header of 808 and 0 with zeroed slots.
    EXPECT_EQ(read_file(path("p.f")), make_record(808, 0, {})) << "provisional record, zeros";
    // Each name is refused before the source is opened, so none reaches the count.
    for (const char* bad : {"", "x/y", ".", ".."}) {
        EXPECT_EQ(pack_add_file(&w, path("src/a").c_str(), bad), 0) << bad;
    }
    EXPECT_EQ(pack_add_file(&w, path("src/none").c_str(), "none"), 0);
    // Twenty copies of "aaa" add 60 data bytes, and the last starts at 808 + 19 * 3 = 865.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(pack_add_file(&w, path("src/a").c_str(), ("a" + std::to_string(i)).c_str()), 1);
    }
    // The 21st add is refused with a "no room" error, even though the source opens.
    EXPECT_EQ(pack_add_file(&w, path("src/a").c_str(), "a20"), 0);
    ASSERT_EQ(pack_finish(&w), 1);
    std::string package = read_file(path("p.f"));
    EXPECT_EQ(package.size(), 808u + 60 + 2);
    EXPECT_EQ(entries_of(package).size(), 20u);
    EXPECT_EQ(entries_of(package).back().start, 808 + 57);
    EXPECT_TRUE(checksum_is_right(package));
    EXPECT_EQ(messages_of('E'),
              (Lines{
                  "[E] not a bare file name: ",
                  "[E] not a bare file name: x/y",
                  "[E] not a bare file name: .",
                  "[E] not a bare file name: ..",
                  "[E] failed to open source file: " + path("src/none"),
                  "[E] packed file holds 20 files already, no room for " + path("src/a"),
              }));
    // An empty name and a folder that does not exist both fail pack_begin.
    EXPECT_EQ(pack_begin(&w, ""), 0);
    EXPECT_EQ(pack_begin(&w, path("missing/p.f").c_str()), 0);
}

TEST_F(Pack, CopyFileToPacked) {
    write_file(path("pkg"), "head|");
    write_file(path("src/a"), std::string(20000, 'a'));
    int32_t copied = -1;
    // The source is appended after the existing "head|", and the number of bytes copied comes back
    // through the pointer.
    ASSERT_EQ(copy_file_to_packed(path("pkg").c_str(), path("src/a").c_str(), &copied), 1);
    EXPECT_EQ(copied, 20000);
    EXPECT_EQ(read_file(path("pkg")), "head|" + std::string(20000, 'a'));
    copied = -1;
    EXPECT_EQ(copy_file_to_packed(path("pkg").c_str(), path("src/none").c_str(), &copied), 0);
    // A failed open sets the copied count to 0.
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(copy_file_to_packed("", path("src/a").c_str(), &copied), 0);
    EXPECT_EQ(copy_file_to_packed(path("pkg").c_str(), "", &copied), 0);
    EXPECT_EQ(copy_file_to_packed(path("missing/pkg").c_str(), path("src/a").c_str(), &copied), 0);
    EXPECT_EQ(messages_of('E'), (Lines{
                                    "[E] failed to open source file: " + path("src/none"),
                                    "[E] packed_name is empty",
                                    "[E] source_name is empty",
                                    "[E] failed to open packed file: " + path("missing/pkg"),
                                }));
}

TEST_F(Pack, PackFilesArguments) {
    EXPECT_EQ(pack_files("", "pack.f"), 0);
    EXPECT_EQ(pack_files(folder("src").c_str(), ""), 0);
    // A missing source folder is not created by the failed call.
    EXPECT_EQ(pack_files(folder("missing").c_str(), "pack.f"), 0);
    EXPECT_EQ(messages_of('E'),
              (Lines{"[E] source_folder name is empty", "[E] packed_name is empty",
                     "[E] failed to create packed file"}));
    EXPECT_FALSE(exists(path("missing")));
}

} // namespace

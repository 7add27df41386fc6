// Tests of the update server's pure parts: names, versions, texts and the frame scanner.
// The wire behaviour as a whole is tested against the real program in test_update_server.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tools/update-server/catalogue.h"
#include "tools/update-server/frame.h"
#include "tools/update-server/webservice.h"

namespace {

using updsrv::VersionNumbers;

// Slash and backslash both separate, and empty parts and "." vanish. A ".." is refused even where
// the result would stay inside, as in "A\..\x". A leading separator, a colon in the first part, a
// NUL byte and a name that leaves no part are refused too.
TEST(UpdateServerParts, WireNamesStayInsideTheCatalogue) {
    using Parts = std::vector<std::string>;
    const struct {
        std::string name;
        std::optional<Parts> parts;
    } cases[] = {
        {"A\\1.0\\de\\EULA.txt", Parts{"A", "1.0", "de", "EULA.txt"}},
        {"A/1.0//x", Parts{"A", "1.0", "x"}},
        {".\\A\\.\\x", Parts{"A", "x"}},
        {"A\\x:y", Parts{"A", "x:y"}},  // a colon after the first part is an ordinary character
        {"..\\x", std::nullopt},
        {"A\\..\\x", std::nullopt},
        {"A/../../x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\etc", std::nullopt},
        {"C:\\x", std::nullopt},
        {"c:x", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {".\\\\", std::nullopt},
        {std::string("A\0B", 3), std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(updsrv::splitWireName(tc.name), tc.parts) << tc.name;
    }
}

// One text goes through both parsers. Missing components become zero, so "7.1" is 7.1.0.0. The
// strict one refuses a trailing " beta" and a number above 4294967295. The lenient one keeps the
// leading numbers and caps the large one, but gives all zeros for a malformed shape such as
// "1..2".
TEST(UpdateServerParts, VersionTexts) {
    const struct {
        std::string text;
        std::optional<VersionNumbers> folder;  // strict: folder names
        VersionNumbers client;                 // lenient: texts sent by clients
    } cases[] = {
        {"1.2.3.4", VersionNumbers{1, 2, 3, 4}, {1, 2, 3, 4}},
        {"7.1", VersionNumbers{7, 1, 0, 0}, {7, 1, 0, 0}},
        {"2.0.15", VersionNumbers{2, 0, 15, 0}, {2, 0, 15, 0}},
        {"4294967295.0", VersionNumbers{4294967295u, 0, 0, 0}, {4294967295u, 0, 0, 0}},
        {"4294967296", std::nullopt, {4294967295u, 0, 0, 0}},
        {"3.2 beta", std::nullopt, {3, 2, 0, 0}},
        {"1.2.3.4.5", std::nullopt, {0, 0, 0, 0}},
        {"1..2", std::nullopt, {0, 0, 0, 0}},
        {"1.2.", std::nullopt, {0, 0, 0, 0}},
        {".5", std::nullopt, {0, 0, 0, 0}},
        {"", std::nullopt, {0, 0, 0, 0}},
        {"notes", std::nullopt, {0, 0, 0, 0}},
    };
    for (const auto& tc : cases) {
        // Both results start zeroed in each round, so nothing carries over from the row before.
        // The folder value is compared only where the row expects success.
        VersionNumbers folder{};
        const bool isFolder = updsrv::parseVersionFolder(tc.text, folder);
        EXPECT_EQ(isFolder, tc.folder.has_value()) << tc.text;
        if (tc.folder) {
            EXPECT_EQ(folder, *tc.folder) << tc.text;
        }
        VersionNumbers client{};
        updsrv::parseVersionText(tc.text, client);
        EXPECT_EQ(client, tc.client) << tc.text;
    }
}

// Each byte that cannot belong to a valid sequence becomes its own U+FFFD (EF BF BD): the three
// bytes of the surrogate give three of them. Control characters are removed, except tab, CR and
// LF.
TEST(UpdateServerParts, TextsBecomeValidUtf8) {
    // The control character row splits its literal because a hex escape takes every hex digit that
    // follows: unsplit, the "b" would become part of \x1F.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Prüfer – ok", "Prüfer – ok"},
        {"a\tb\r\nc", "a\tb\r\nc"},
        {std::string("a\x01\x1F"
                     "b"),
         "ab"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(updsrv::sanitizeUtf8(tc.in), tc.out);
    }
}

TEST(UpdateServerParts, WebServiceRequestTexts) {
    // A value begins after the first "=", so the later one in "A=B" belongs to the value.
    const auto r = updsrv::parseWebServiceRequest(
        "vkssoftwareupdate|getVersionDetails|osteroanmeldename=A=B|isDev=False");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->service, "vkssoftwareupdate");
    EXPECT_EQ(r->method, "getVersionDetails");
    // Parameter names match in any case. An absent one gives a null pointer, so this check has to
    // stop the test before the result is dereferenced.
    ASSERT_NE(r->param("OSTEROANMELDENAME"), nullptr);
    EXPECT_EQ(*r->param("osteroanmeldename"), "A=B");
    EXPECT_EQ(*r->param("isdev"), "False");
    EXPECT_EQ(r->param("other"), nullptr);
    // Both the service and the method are required: a lone service name and an empty service are
    // refused.
    EXPECT_FALSE(updsrv::parseWebServiceRequest("vkssoftwareupdate"));
    EXPECT_FALSE(updsrv::parseWebServiceRequest("|getProduktListe"));
    EXPECT_EQ(updsrv::parseBoolParam("TRUE"), true);
    EXPECT_EQ(updsrv::parseBoolParam("false"), false);
    // Unknown text gives no value rather than false, so callers can tell the two apart.
    EXPECT_EQ(updsrv::parseBoolParam("1"), std::nullopt);
}

TEST(UpdateServerParts, Crc32) {
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    EXPECT_EQ(updsrv::crc32(abc), 0x352441C2u);
    // Fed in pieces, the running value gives the same result.
    const std::uint32_t ab = updsrv::crc32(std::span(abc.data(), 2));
    // The second argument carries the value reached after "ab", so adding "c" must end at the
    // checksum of "abc".
    EXPECT_EQ(updsrv::crc32(std::span(abc.data() + 2, 1), ab), 0x352441C2u);
}

TEST(UpdateServerParts, ScannerFindsFramesInAnyCut) {
    updsrv::Frame sent;
    sent.channel = 9;
    sent.requestId = 0xBEEF;
    sent.isRequest = true;
    sent.code = 29;
    sent.param = 7;
    sent.payload = {1, 3, 0, 1, 3};  // start and end bytes inside the payload
    const auto one = updsrv::encodeFrame(sent);
    // The 1 looks like a start byte, so the scanner must give it up and still find the real frame
    // directly behind it.
    std::vector<std::uint8_t> stream{3, 1, 0};  // noise, including a false start byte
    stream.insert(stream.end(), one.begin(), one.end());
    auto corrupt = one;
    // Flipping all bits guarantees a different byte.
    corrupt[31] ^= 0xFF;  // payload changed: checksum no longer fits
    stream.insert(stream.end(), corrupt.begin(), corrupt.end());
    stream.insert(stream.end(), one.begin(), one.end());

    // Every way of cutting the stream in two gives the same frames.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // A fresh scanner for each cut keeps bytes and counters from leaking between rounds.
        updsrv::FrameScanner scanner(1024);
        std::vector<updsrv::Frame> got;
        updsrv::Frame f;
        // Cut 0 makes this piece empty and the last cut makes the second one empty, so both ends
        // of the range are covered as well.
        scanner.append(std::span(stream.data(), cut));
        while (scanner.next(f)) got.push_back(f);
        scanner.append(std::span(stream.data() + cut, stream.size() - cut));
        while (scanner.next(f)) got.push_back(f);
        // Three frames are in the stream, but the corrupt middle one must not come out, nor take
        // the good frame after it along.
        ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
        for (const auto& g : got) {
            EXPECT_EQ(g.channel, 9);
            EXPECT_EQ(g.requestId, 0xBEEF);
            EXPECT_TRUE(g.isRequest);
            EXPECT_EQ(g.code, 29u);
            EXPECT_EQ(g.param, 7u);
            EXPECT_EQ(g.payload, sent.payload);
        }
        EXPECT_EQ(scanner.takeDroppedFrames(), 1u) << "cut at " << cut;
        // Nothing may stay behind as the start of a supposed frame.
        EXPECT_EQ(scanner.buffered(), 0u);
    }
}

// A block sent from a mapped file travels as the frame's tail; on the wire it must be the
// same frame as with its bytes in the payload, length and checksum included.
TEST(UpdateServerParts, TailIsSentAsPartOfThePayload) {
    std::vector<std::uint8_t> block(70000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (const std::size_t headBytes : {std::size_t{0}, std::size_t{6}, std::size_t{8}}) {
        updsrv::Frame whole;
        whole.channel = 2;
        whole.requestId = 41;
        whole.code = 86;
        whole.payload.assign(headBytes, 0xA5);
        whole.payload.insert(whole.payload.end(), block.begin(), block.end());
        updsrv::Frame split = whole;
        split.payload.resize(headBytes);
        split.tail = block;
        EXPECT_EQ(split.payloadSize(), whole.payload.size());
        const auto wire = updsrv::encodeFrame(whole);
        EXPECT_EQ(updsrv::encodeFrame(split), wire) << headBytes << " bytes before the tail";
        std::uint8_t header[updsrv::kFrameHeaderSize];
        updsrv::encodeFrameHeader(split, header);
        EXPECT_TRUE(std::equal(header, header + sizeof header, wire.begin()))
            << headBytes << " bytes before the tail";
        // And what the scanner takes back out has the bytes in its payload.
        updsrv::FrameScanner scanner(1 << 20);
        scanner.append(updsrv::encodeFrame(split));
        updsrv::Frame back;
        ASSERT_TRUE(scanner.next(back));
        EXPECT_EQ(back.payload, whole.payload);
        EXPECT_TRUE(back.tail.empty());
    }
}

// A packet's page sums, taken over writes of any size, give the byte sum of every range: ranges
// inside a page, across pages, cut at either end, up to the last short page, and empty.
TEST(UpdateServerParts, PageSumsGiveTheSumOfAnyRange) {
    constexpr std::size_t kPage = updsrv::PageSums::kPage;
    std::vector<std::uint8_t> file(5 * kPage + 123);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(0xFF - (i * 131) % 256);
    updsrv::PageSums sums;
    std::size_t at = 0;
    for (const std::size_t piece : {std::size_t{1}, kPage - 1, std::size_t{5000}, 2 * kPage}) {
        sums.add(std::span(file).subspan(at, piece));
        at += piece;
    }
    sums.add(std::span(file).subspan(at));
    ASSERT_EQ(sums.size(), file.size());
    const auto plain = [&](std::uint64_t offset, std::size_t length) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < length; ++i) sum += file[offset + i];
        return sum;
    };
    const struct {
        std::uint64_t offset;
        std::size_t length;
    } cases[] = {
        {0, 0},         {0, file.size()},         {0, kPage},           {kPage, 2 * kPage},
        {1, kPage - 2}, {7, 3 * kPage},           {kPage - 1, 2},       {kPage + 5, 4 * kPage},
        {1000, 1},      {4 * kPage, kPage + 123}, {5 * kPage + 3, 120}, {file.size(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sums.rangeSum(file, c.offset, c.length), plain(c.offset, c.length))
            << c.offset << "+" << c.length;
    // Data the sums were not taken over is summed as it is.
    file.push_back(9);
    EXPECT_EQ(sums.rangeSum(file, 0, file.size()), plain(0, file.size()));
}

TEST(UpdateServerParts, ScannerSkipsOversizedAndBadVersions) {
    updsrv::Frame big;
    big.isRequest = true;
    // 100 payload bytes exceed the limit of 64 given to the scanner below.
    big.payload.assign(100, 0x55);
    updsrv::Frame small;
    small.isRequest = true;
    small.code = 17;
    auto stream = updsrv::encodeFrame(big);
    auto badVersion = updsrv::encodeFrame(small);
    // Only the copy is changed, so the good frame encoded later is intact.
    badVersion[1] = 3;
    stream.insert(stream.end(), badVersion.begin(), badVersion.end());
    const auto good = updsrv::encodeFrame(small);
    stream.insert(stream.end(), good.begin(), good.end());

    updsrv::FrameScanner scanner(64);  // the first frame is too large for this scanner
    scanner.append(stream);
    updsrv::Frame f;
    ASSERT_TRUE(scanner.next(f));
    EXPECT_EQ(f.code, 17u);
    // The frame with the changed byte carries code 17 too, so only this second call shows that it
    // was not delivered as well.
    EXPECT_FALSE(scanner.next(f));
    EXPECT_GT(scanner.takeSkippedBytes(), 0u);
}

}  // namespace

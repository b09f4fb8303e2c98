// The fake slaves' frame codec against known answers: the CRC-16 check value and published frames,
// decoded and built byte for byte, and the framing of incomplete and foreign bytes.
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mbm_test;
using Bytes = std::vector<uint8_t>;

// Holds the codec to fixed byte sequences rather than to its own output, so a mistake shared by
// encoder and decoder cannot cancel out. RTU requests run through one parameterized test that
// checks the CRC, then the announced length, then the decoded fields; replies are compared as
// whole frames. Several TCP tests share one write frame, which is decoded, echoed and cut short at
// two different points. Refused input is decoded into a Request with a marker value, to show that
// the record stays as it was.
TEST(Crc16, CheckValueOfTheDigitsOneToNine) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x4B37);
}

struct KnownRtuRequest {
    const char* name;
    Bytes frame;  // with its CRC, low byte first
    int unitId, function, address, count;
    std::vector<uint16_t> values;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name when a
// check fails; without it the parameter would appear as a dump of raw bytes.
void PrintTo(const KnownRtuRequest& c, std::ostream* out) {
    *out << c.name;
}

class KnownRtuRequests : public ::testing::TestWithParam<KnownRtuRequest> {};

TEST_P(KnownRtuRequests, LengthIsToldAndTheWholeFrameDecodes) {
    const KnownRtuRequest& c = GetParam();
    EXPECT_TRUE(crc_matches(c.frame));
    // The length comes from the contents, not from the buffer size: WriteTenCoils has 7 bytes up
    // to its byte count, 2 data bytes and 2 CRC bytes, 11 in all.
    EXPECT_EQ(rtu_request_length(c.frame), static_cast<int>(c.frame.size()));
    if (c.function == 15 || c.function == 16) {  // the length is in the byte count, at byte 6
        // Six bytes hold unit, function, address and count (1 + 1 + 2 + 2), so index 6 is just out
        // of reach and the answer must be 0, for more to come.
        EXPECT_EQ(rtu_request_length(Bytes(c.frame.begin(), c.frame.begin() + 6)), 0);
    }
    Request r;
    ASSERT_TRUE(decode_rtu(c.frame, r));
    EXPECT_EQ(r.unitId, c.unitId);
    EXPECT_EQ(r.function, c.function);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.values, c.values);
}

// In WriteTenCoils the data byte 0xCD is 11001101 in binary and gives 1, 0, 1, 1, 0, 0, 1, 1 from
// the low bit up; 0x01 supplies the last two coils, 1 and 0, and its six padding bits must not
// show up as values. The names become test names, so they have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Published, KnownRtuRequests,
    ::testing::Values(KnownRtuRequest{"ReadTenHoldingRegisters",
                                      {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
                                      1,
                                      3,
                                      0,
                                      10,
                                      {}},
                      KnownRtuRequest{
                          "WriteTenCoils",
                          {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01, 0xBF, 0x0B},
                          0x11,
                          15,
                          0x13,
                          10,
                          {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
                      KnownRtuRequest{"WriteTwoRegisters",
                                      {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01,
                                       0x02, 0xC6, 0xF0},
                                      0x11,
                                      16,
                                      1,
                                      2,
                                      {0x000A, 0x0102}}),
    [](const ::testing::TestParamInfo<KnownRtuRequest>& info) { return info.param.name; });

TEST(RtuFrames, RepliesCarryTheirCrcLowByteFirst) {
    // An exception reply carries the function with its top bit set, so 3 becomes 0x83, followed by
    // the code 2.
    EXPECT_EQ(rtu_reply(1, exception_pdu(3, 2)), (Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}));
    EXPECT_EQ(rtu_reply(1, words_pdu(3, {0x0001})),
              (Bytes{0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84}));
}

TEST(RtuFrames, ACorruptByteOrAForeignFunctionIsRefused) {
    Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    // The flipped bit turns address 0 into address 1, still a well-formed request, so only the CRC
    // can give it away.
    frame[3] ^= 0x01;
    Request r;
    r.function = 99;
    EXPECT_FALSE(crc_matches(frame));
    EXPECT_FALSE(decode_rtu(frame, r));
    EXPECT_EQ(r.function, 99) << "a refused frame leaves the record alone";
    // The function at index 1 settles it, however many bytes follow; with the unit id alone, as in
    // the next check, the answer is still open.
    EXPECT_EQ(rtu_request_length({0x01, 0x2B, 0x0E}), -1);
    EXPECT_EQ(rtu_request_length({0x01}), 0);
}

// Write multiple registers, transaction 1, unit 0x11: the two words 10 and 258 at 107.
const Bytes kTcpWrite{0x00, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x11, 0x10, 0x00,
                      0x6B, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02};

TEST(TcpFrames, KnownWriteDecodesAndItsEchoKeepsTheIds) {
    // The length field 0x0B counts the unit id and the PDU; the 6 bytes up to its end come on top,
    // so 6 + 11 = 17.
    EXPECT_EQ(tcp_frame_length(kTcpWrite), static_cast<int>(kTcpWrite.size()));
    Request r;
    ASSERT_TRUE(decode_tcp(kTcpWrite, r));
    EXPECT_EQ(r.unitId, 0x11);
    EXPECT_EQ(r.function, 16);
    EXPECT_EQ(r.address, 107);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.values, (std::vector<uint16_t>{10, 258}));
    EXPECT_TRUE(r.isWrite());
    // The echo drops the byte count and the words, which leaves a 5-byte PDU; with the unit id the
    // length field falls from 11 to 6.
    EXPECT_EQ(tcp_reply(kTcpWrite, write_echo_pdu(r)),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x10, 0x00, 0x6B, 0x00, 0x02}));
}

TEST(TcpFrames, HeaderTellsTheLengthOnlyWhenWholeAndPlausible) {
    // The limits in numbers: a length of 1 leaves no room for a function code, and 0xFF would make
    // 6 + 255 = 261 bytes, one over kMaxTcpFrame. The last case gets 12 from a 7-byte header
    // alone.
    const struct {
        const char* name;
        Bytes bytes;
        int length;
    } cases[] = {
        {"incomplete header", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06}, 0},
        {"unit id alone", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, -1},
        {"longer than any ADU", {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01}, -1},
        {"read announced, body to come", {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01}, 12},
    };
    for (const auto& c : cases) EXPECT_EQ(tcp_frame_length(c.bytes), c.length) << c.name;
}

TEST(TcpFrames, TruncatedWriteKeepsOnlyTheValuesThatArrived) {
    // The missing byte splits the second word, and half a word is not reported as a value.
    const Bytes cut(kTcpWrite.begin(), kTcpWrite.end() - 1);
    Request r;
    ASSERT_TRUE(decode_tcp(cut, r));
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.values, (std::vector<uint16_t>{10}));
    Request untouched;
    untouched.address = 7;
    // Eleven bytes less the 7 of the header leave a 4-byte PDU, one short of function, address and
    // count.
    EXPECT_FALSE(decode_tcp(Bytes(kTcpWrite.begin(), kTcpWrite.begin() + 11), untouched));
    EXPECT_EQ(untouched.address, 7);
}

TEST(ReplyPdus, BitsPackLowBitFirstAndSingleWritesEchoTheirRawWord) {
    EXPECT_EQ(bits_pdu(1, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}), (Bytes{0x01, 0x02, 0xCD, 0x01}));
    Request coil;
    ASSERT_TRUE(decode_pdu(1, Bytes{0x05, 0x00, 0xAC, 0xFF, 0x00}.data(), 5, coil));
    // The raw word is kept instead of being reduced to 1, since the echo has to return it
    // unchanged.
    EXPECT_EQ(coil.values, (std::vector<uint16_t>{0xFF00}));
    EXPECT_EQ(write_echo_pdu(coil), (Bytes{0x05, 0x00, 0xAC, 0xFF, 0x00}));
}

}  // namespace

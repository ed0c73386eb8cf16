// Address modules on good and bad texts, and the calling-address builders.
#include "vys_addr.h"
#include "vys_codes.h"
#include "vys_conn.h"
#include "vys_ipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>


namespace {

struct addr_case {
    const char *Module;
    GETADDR Fn;
    const char *Text;
    int Rc;
    std::vector<uchar> Bytes;   // expected binary address (when Rc is 0)
    int Length;                 // expected *Length (when Rc is 0)
};

void PrintTo(const addr_case &c, std::ostream *os) { *os << c.Module << " \"" << c.Text << "\""; }

class AddrTable : public ::testing::TestWithParam<addr_case> {};

TEST_P(AddrTable, Converts)
{
    const addr_case &c = GetParam();
    uchar buf[VYS_ADDR_BUF];
    memset(buf, 0xEE, sizeof buf);
    size_t tl = strlen(c.Text);
    memcpy(buf, c.Text, tl + 1);
    uchar before[VYS_ADDR_BUF];
    memcpy(before, buf, sizeof buf);
    int len = -7;
    int rc = c.Fn(&len, buf);
    ASSERT_EQ(rc, c.Rc);
    if (rc != 0) {
        // A refused text leaves the buffer and the length alone.
        EXPECT_EQ(len, -7);
        EXPECT_EQ(memcmp(buf, before, sizeof buf), 0);
        return;
    }
    EXPECT_EQ(len, c.Length);
    ASSERT_LE(c.Bytes.size(), sizeof buf);
    EXPECT_EQ(std::vector<uchar>(buf, buf + c.Bytes.size()), c.Bytes);
}

const addr_case AddrCases[] = {
    // Retix: NSAP length, NSAP, TSAP length, TSAP.
    {"retix", VysRetixGetAddr, "02,0203/I/080020123456/FE", 0,
     {0x0A, 0x49, 0x00, 0x01, 0x08, 0x00, 0x20, 0x12, 0x34, 0x56, 0xFE, 0x02, 0x02, 0x03}, 14},
    {"retix", VysRetixGetAddr, "01,AB/03,010203", 0, {0x03, 0x01, 0x02, 0x03, 0x01, 0xAB}, 6},
    {"retix", VysRetixGetAddr, "01,G1/01,1G", 0, {0x01, 0x01, 0x01, 0x00}, 4},   // loose pairs
    {"retix", VysRetixGetAddr, "02,0203", VYS_EBADADDR, {}, 0},                 // no NSAP part
    {"retix", VysRetixGetAddr, "020203/03,010203", VYS_EBADADDR, {}, 0},        // no comma after length
    {"retix", VysRetixGetAddr, "09,0203/03,010203", VYS_EBADADDR, {}, 0},       // length past the part
    {"retix", VysRetixGetAddr, "02,0203/FF,0102", VYS_EBADADDR, {}, 0},         // NSAP length past the text
    {"retix", VysRetixGetAddr, "21,00/01,01", VYS_EBADADDR, {}, 0},             // TSAP above its 32 bytes
    {"retix", VysRetixGetAddr, "02,0203/I/0800201234/FE", VYS_EBADADDR, {}, 0},  // short Ethernet address
    {"retix", VysRetixGetAddr, "02,0203/I/080020123456", VYS_EBADADDR, {}, 0},   // no LSAP
    // Intel: NSAP 11 bytes built from the Ethernet address.
    {"intel", VysIntelGetAddr, "02,0203/I/080020123456/FE", 0,
     {0x0B, 0x49, 0x00, 0x00, 0x08, 0x00, 0x20, 0x12, 0x34, 0x56, 0xFE, 0x00, 0x02, 0x02, 0x03}, 15},
    {"intel", VysIntelGetAddr, "01x07/zz/0A0B0C0D0E0F/-:9", 0,
     {0x0B, 0x49, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x00, 0x01, 0x07}, 14},
    {"intel", VysIntelGetAddr, "02,0203/I/080020123456", VYS_EBADADDR, {}, 0},
    {"intel", VysIntelGetAddr, "02,0203//080020123456/FE", VYS_EBADADDR, {}, 0},
    {"intel", VysIntelGetAddr, "40,00/I/080020123456/FE", VYS_EBADADDR, {}, 0},
    // SunLink OSI: TSEL length, TSEL, NSAP length, NSAP; strict hex.
    {"sun", VysSunLinkOSIGetAddr, "02,0203/I/080020123456", 0,
     {0x02, 0x02, 0x03, 0x06, 0x08, 0x00, 0x20, 0x12, 0x34, 0x56}, 10},
    {"sun", VysSunLinkOSIGetAddr, "01,7F/02,A0B1", 0, {0x01, 0x7F, 0x02, 0xA0, 0xB1}, 5},
    {"sun", VysSunLinkOSIGetAddr, "02,02G3/I/080020123456", VYS_EBADADDR, {}, 0},
    {"sun", VysSunLinkOSIGetAddr, "02,0203/I/0800201234", VYS_EBADADDR, {}, 0},
    {"sun", VysSunLinkOSIGetAddr, "05,0203/02,0102", VYS_EBADADDR, {}, 0},
    {"sun", VysSunLinkOSIGetAddr, "02,0203/FF,0102", VYS_EBADADDR, {}, 0},
    {"sun", VysSunLinkOSIGetAddr, "", VYS_EBADADDR, {}, 0},
    // LTP: the text between the first comma and the next slash.
    {"ltp", VysLtpGetAddr, "x,ABC/y", 0, {'A', 'B', 'C', 0}, 3},
    {"ltp", VysLtpGetAddr, "x,ABC", 0, {'A', 'B', 'C', 0}, 3},
    {"ltp", VysLtpGetAddr, "ABC", VYS_EBADADDR, {}, 0},
    {"ltp", VysLtpGetAddr, "x,/y", VYS_EBADADDR, {}, 0},
    // Raw: hex pairs, odd last digit a byte of its own.
    {"raw", VysRawGetAddr, "0A0B0C", 0, {0x0A, 0x0B, 0x0C}, 3},
    {"raw", VysRawGetAddr, "0A0", 0, {0x0A, 0x00}, 2},
    {"raw", VysRawGetAddr, "", 0, {}, 0},
    // Not supported.
    {"none", VysNotSupGetAddr, "513/10.1.2.3", VYS_ENOTSUPPORTED, {}, 0},
    // TCP: family AF_INET in host order (little-endian here), port high byte first, address, zeros.
    {"tcp", VysTcpGetAddr, "513/10.1.2.3", 0,
     {0x02, 0x00, 0x02, 0x01, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
    {"tcp", VysTcpGetAddr, "1204/localhost", 0, {0x02, 0x00, 0x04, 0xB4, 127, 0, 0, 1}, 8},
    {"tcp", VysTcpGetAddr, "1203/127.0.0.1/extra", 0, {0x02, 0x00, 0x04, 0xB3, 127, 0, 0, 1}, 8},
    {"tcp", VysTcpGetAddr, "513/10.1.2.300", VYS_EBADADDR, {}, 0},   // never 0.0.0.0
    {"tcp", VysTcpGetAddr, "513/1.2.3", VYS_EBADADDR, {}, 0},
    {"tcp", VysTcpGetAddr, "513", VYS_EBADADDR, {}, 0},
    {"tcp", VysTcpGetAddr, "x13/10.1.2.3", VYS_EBADADDR, {}, 0},
    {"tcp", VysTcpGetAddr, "65536/10.1.2.3", VYS_EBADADDR, {}, 0},
    {"tcp", VysTcpGetAddr, "513/", VYS_EBADADDR, {}, 0},
    {"tcp", VysTcpGetAddr, "513/nosuchhost.invalid", VYS_ENOTFOUND, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Modules, AddrTable, ::testing::ValuesIn(AddrCases));

TEST(AddrLoopBack, LeavesTextAndLength)
{
    uchar buf[VYS_ADDR_BUF] = "49,0203/I/000000000000/FE";
    int len = 42;
    EXPECT_EQ(VysLoopBack(&len, buf), 0);
    EXPECT_EQ(len, 42);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "49,0203/I/000000000000/FE");
}

TEST(AddrTcp, LocalPortFollowsInstance)
{
    VysHdInstance(2);
    struct {
        const char *Text;
        int Port;
    } cases[] = {{"1203/localhost", 1205}, {"1203/127.0.0.1", 1205}, {"1203/0.0.0.0", 1205},
                 {"1203/10.1.2.3", 1203}, {"1204/localhost", 1204}};
    for (auto &c : cases) {
        uchar buf[VYS_ADDR_BUF] = {};
        strcpy(reinterpret_cast<char *>(buf), c.Text);
        int len = 0;
        ASSERT_EQ(VysTcpGetAddr(&len, buf), 0) << c.Text;
        EXPECT_EQ(buf[2] << 8 | buf[3], c.Port) << c.Text;
    }
    VysHdInstance(0);
}

TEST(AddrAsciiToHex, StrictPairs)
{
    uchar v = 0x55;
    EXPECT_EQ(VysAsciiToHex(reinterpret_cast<const uchar *>("fE"), &v), 0);
    EXPECT_EQ(v, 0xFE);
    EXPECT_EQ(VysAsciiToHex(reinterpret_cast<const uchar *>("G0"), &v), VYS_EBADADDR);
    EXPECT_EQ(VysAsciiToHex(reinterpret_cast<const uchar *>("0"), &v), VYS_EBADADDR);
    EXPECT_EQ(v, 0xFE);
}

// ---- Calling-address builders -------------------------------------------------

std::string Nsap(const address &a) { return std::string(reinterpret_cast<const char *>(a.Nsap), a.NsapLen); }
std::string Tsap(const address &a) { return std::string(reinterpret_cast<const char *>(a.Tsap), a.TsapLen); }

TEST(CommAddr, TcpCaller)
{
    // 192.168.1.20 port 40001 (0x9C41).
    uchar raw[16] = {0x02, 0x00, 0x9C, 0x41, 192, 168, 1, 20};
    address a{};
    ASSERT_EQ(VysTcpCommAddr(raw, 16, &a), 0);
    EXPECT_EQ(Nsap(a), "192.168.1.20");
    EXPECT_EQ(a.NsapLen, 12);
    EXPECT_EQ(Tsap(a), "40001");
    EXPECT_EQ(a.TsapLen, 5);
    EXPECT_STREQ(reinterpret_cast<char *>(a.Nsap), "192.168.1.20");
}

TEST(CommAddr, RoundTripThroughGetAddr)
{
    uchar buf[VYS_ADDR_BUF] = "513/10.1.2.3";
    int len = 0;
    ASSERT_EQ(VysTcpGetAddr(&len, buf), 0);
    address a{};
    ASSERT_EQ(VysTcpCommAddr(buf, 16, &a), 0);
    EXPECT_EQ(Nsap(a), "10.1.2.3");
    EXPECT_EQ(Tsap(a), "513");
}

TEST(CommAddr, SunLinkCaller)
{
    uchar raw[] = {0x02, 0x02, 0x03, 0x06, 0x08, 0x00, 0x20, 0x12, 0x34, 0x56};
    address a{};
    ASSERT_EQ(VysSunLinkOSICommAddr(raw, sizeof raw, &a), 0);
    EXPECT_EQ(Tsap(a), "0203");
    EXPECT_EQ(a.TsapLen, 4);
    EXPECT_EQ(Nsap(a), "080020123456");
    EXPECT_EQ(a.NsapLen, 12);
}

TEST(CommAddr, NullAndLtp)
{
    address a{};
    ASSERT_EQ(VysNullCommAddr(nullptr, 0, &a), 0);
    EXPECT_EQ(Nsap(a), "0");
    EXPECT_EQ(Tsap(a), "0");
    address b{};
    uchar raw[] = {'A', 'B', 'C'};
    ASSERT_EQ(VysLtpCommAddr(raw, 3, &b), 0);
    EXPECT_EQ(Nsap(b), "0");
    EXPECT_EQ(Tsap(b), "ABC");
    address c{};
    EXPECT_EQ(VysNotSupCommAddr(raw, 3, &c), 1);
    EXPECT_EQ(c.NsapLen, 0);
}

// Lengths inside a binary address from the network never write past a field.
TEST(CommAddr, BoundedByFields)
{
    address zero{};
    struct {
        std::vector<uchar> Raw;
    } bad[] = {
        {{0x02, 0x02}},                         // TSEL runs past the input
        {{0x01, 0x07, 0x09, 0x01}},             // NSAP runs past the input
        {{0x21}},                               // TSEL length alone
    };
    for (auto &b : bad) {
        address a{};
        EXPECT_EQ(VysSunLinkOSICommAddr(b.Raw.data(), static_cast<int>(b.Raw.size()), &a), 1);
        EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    }
    // A TSEL of 33 bytes cannot be printed into the 65-byte field.
    std::vector<uchar> big(1 + 33 + 1, 0xAB);
    big[0] = 33;
    big[34] = 0;
    address a{};
    EXPECT_EQ(VysSunLinkOSICommAddr(big.data(), static_cast<int>(big.size()), &a), 1);
    std::vector<uchar> ltp(66, 'x');
    EXPECT_EQ(VysLtpCommAddr(ltp.data(), 66, &a), 1);
    EXPECT_EQ(VysTcpCommAddr(ltp.data(), 7, &a), 1);
}

// Every module on every truncation and on single-character changes of good
// texts, in a buffer of exactly 81 bytes: a code is returned, a refused text
// leaves the buffer alone, and nothing is written past the buffer.
TEST(AddrSweep, TruncatedAndChangedTexts)
{
    struct {
        const char *Module;
        GETADDR Fn;
    } modules[] = {{"retix", VysRetixGetAddr}, {"intel", VysIntelGetAddr}, {"sun", VysSunLinkOSIGetAddr},
                   {"ltp", VysLtpGetAddr},     {"raw", VysRawGetAddr},     {"loop", VysLoopBack}};
    const std::string full(80, 'F');   // the longest text a buffer holds
    const char *good[] = {"02,0203/I/080020123456/FE", "01,AB/03,010203", "02,0203/I/080020123456",
                          "x,ABC/y", "0A0B0C", full.c_str()};
    const char subst[] = {'/', ',', 'G', ':', '\0', 'I', '9', 'F'};
    int runs = 0;
    for (auto &m : modules)
        for (const char *g : good) {
            std::string text = g;
            std::vector<std::string> variants;
            for (size_t cut = 0; cut <= text.size(); ++cut) variants.push_back(text.substr(0, cut));
            for (size_t i = 0; i < text.size(); ++i)
                for (char c : subst) {
                    std::string v = text;
                    v[i] = c;
                    variants.push_back(v);
                }
            for (const std::string &v : variants) {
                std::vector<uchar> buf(VYS_ADDR_BUF, 0xEE);
                memcpy(buf.data(), v.data(), v.size());
                buf[v.size()] = '\0';
                std::vector<uchar> before = buf;
                int len = -7;
                int rc = m.Fn(&len, buf.data());
                ++runs;
                ASSERT_TRUE(rc == 0 || rc == VYS_EBADADDR) << m.Module << " " << v;
                if (rc != 0) {
                    ASSERT_EQ(buf, before) << m.Module << " " << v;
                    ASSERT_EQ(len, -7);
                } else if (m.Fn != VysLoopBack) {
                    ASSERT_GE(len, 0);
                    ASSERT_LE(len, VYS_ADDR_BUF);
                }
            }
        }
    EXPECT_GT(runs, 1000);
}

// Builders on every truncation and every byte value at each position of good inputs.
TEST(AddrSweep, BuildersOnDamagedInput)
{
    const std::vector<uchar> good[] = {
        {0x02, 0x02, 0x03, 0x06, 0x08, 0x00, 0x20, 0x12, 0x34, 0x56},
        {0x02, 0x00, 0x9C, 0x41, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    int (*builders[])(uchar *, int, address *) = {VysSunLinkOSICommAddr, VysTcpCommAddr, VysLtpCommAddr,
                                                  VysNullCommAddr};
    for (auto b : builders)
        for (const auto &g : good)
            for (size_t i = 0; i < g.size(); ++i)
                for (int v : {0x00, 0x01, 0x20, 0x7F, 0x80, 0xFF}) {
                    std::vector<uchar> in(g.begin(), g.end());
                    in[i] = static_cast<uchar>(v);
                    for (size_t cut = 0; cut <= in.size(); ++cut) {
                        std::vector<uchar> part(in.begin(), in.begin() + static_cast<long>(cut));
                        auto *a = new address{};
                        int rc = b(part.empty() ? nullptr : part.data(), static_cast<int>(cut), a);
                        ASSERT_TRUE(rc == 0 || rc == 1);
                        if (rc == 0) {
                            ASSERT_LE(a->NsapLen, static_cast<int>(sizeof a->Nsap));
                            ASSERT_LE(a->TsapLen, static_cast<int>(sizeof a->Tsap));
                        }
                        delete a;
                    }
                }
}

} // namespace

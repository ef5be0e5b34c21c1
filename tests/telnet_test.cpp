// The telnet client codec: byte streams from a server in, data and answers out; the program's
// bytes in, telnet data out; hostile streams (overlong or unended subnegotiations, compression)
// kept out of the data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/linux/net/telnet.h"

namespace {

// Telnet's bytes, spelled out so that the tables read as the protocol does.
const std::string IAC = "\xFF", WILL = "\xFB", WONT = "\xFC", DO = "\xFD", DONT = "\xFE", SB = "\xFA",
                  SE = "\xF0", NOP = "\xF1", GA = "\xF9";
const std::string ECHO_ = std::string(1, '\x01'), SGA = "\x03", BINARY = std::string(1, '\0'), TTYPE = "\x18",
                  NAWS = "\x1F", STATUS = "\x05", LINEMODE = "\x22";
const std::string NUL = std::string(1, '\0');

struct Case {
    const char* name;
    std::vector<std::string> chunks;   // what the server sends, read by read() as split here
    std::string data;                  // what reaches the UART
    std::string answer;                // what we send back
};

std::string decode_all(TelnetClient& t, const std::vector<std::string>& chunks) {
    std::string data;
    for (const std::string& c : chunks) {
        size_t before = data.size();
        t.decode(reinterpret_cast<const uint8_t*>(c.data()), c.size(), &data);
        EXPECT_LE(data.size() - before, c.size()) << "decoding made more bytes than it read";
    }
    return data;
}

TEST(TelnetClient, DecodesServerStreamsAndAnswersNegotiationAsAPlainClient) {
    const Case cases[] = {
        {"plain data", {"abc\x80\xFE"}, "abc\x80\xFE", ""},
        {"IAC IAC is one 0xFF", {"a" + IAC + IAC + "b"}, "a\xFF" "b", ""},
        {"IAC IAC split between reads", {"a" + IAC, IAC + "b"}, "a\xFF" "b", ""},
        {"commands inside data vanish", {"ab" + IAC + NOP + "c" + IAC + GA + "d"}, "abcd", ""},
        {"a command split between reads", {"ab" + IAC, NOP + "c"}, "abc", ""},
        {"echo, go-ahead and binary accepted",
         {IAC + WILL + ECHO_ + IAC + WILL + SGA + IAC + WILL + BINARY},
         "",
         IAC + DO + ECHO_ + IAC + DO + SGA + IAC + DO + BINARY},
        {"our go-ahead and binary agreed", {IAC + DO + SGA + IAC + DO + BINARY}, "", IAC + WILL + SGA + IAC + WILL + BINARY},
        {"we never echo", {IAC + DO + ECHO_}, "", IAC + WONT + ECHO_},
        {"anything else refused", {IAC + WILL + STATUS + IAC + DO + LINEMODE}, "", IAC + DONT + STATUS + IAC + WONT + LINEMODE},
        {"the same offer twice answered once", {IAC + WILL + ECHO_, IAC + WILL + ECHO_ + "x"}, "x", IAC + DO + ECHO_},
        {"a refused offer repeated is refused again, nothing more",
         {IAC + WILL + STATUS + IAC + WILL + STATUS},
         "",
         IAC + DONT + STATUS + IAC + DONT + STATUS},
        {"an option withdrawn is confirmed", {IAC + WILL + ECHO_ + IAC + WONT + ECHO_}, "", IAC + DO + ECHO_ + IAC + DONT + ECHO_},
        {"terminal type ANSI when asked",
         {IAC + DO + TTYPE + IAC + SB + TTYPE + "\x01" + IAC + SE},
         "",
         IAC + WILL + TTYPE + IAC + SB + TTYPE + NUL + "ANSI" + IAC + SE},
        {"window size 80 x 25 when asked", {IAC + DO + NAWS}, "", IAC + WILL + NAWS + IAC + SB + NAWS + NUL + "P" + NUL + "\x19" + IAC + SE},
        {"subnegotiation removed from data, split between reads",
         {"ab" + IAC + SB + STATUS + "xy", "z" + IAC + IAC + "w" + IAC, SE + "cd"},
         "abcd",
         ""},
        {"CR NUL is CR", {"a\r" + NUL + "b"}, "a\rb", ""},
        {"CR NUL split between reads", {"a\r", NUL + "b"}, "a\rb", ""},
        {"CR LF stays CR LF", {"a\r\nb\r\r\n"}, "a\r\nb\r\r\n", ""},
        {"a NUL not after CR is data", {NUL + "a" + NUL}, NUL + "a" + NUL, ""},
        // RFC 856: once the server sends in binary, CR NUL is two data bytes; after it stops,
        // NVT again. What counts is the state where the bytes stand in the stream.
        {"in binary CR NUL is data",
         {"a\r" + NUL + IAC + WILL + BINARY + "b\r" + NUL + "c\r", NUL + IAC + WONT + BINARY + "d\r" + NUL + "e"},
         "a\rb\r" + NUL + "c\r" + NUL + "d\re",
         IAC + DO + BINARY + IAC + DONT + BINARY},
        {"subnegotiation with IAC IAC inside, split at every byte",
         {IAC + DO + TTYPE, IAC, SB, TTYPE, "\x01", IAC, IAC, "x", IAC, SE, "ok"},
         "ok",
         IAC + WILL + TTYPE + IAC + SB + TTYPE + NUL + "ANSI" + IAC + SE},
        {"IAC and a command inside a subnegotiation end it unfinished: the command counts",
         {"a" + IAC + SB + STATUS + "xy" + IAC + WILL + ECHO_ + "b"},
         "ab",
         IAC + DO + ECHO_},
        {"an empty subnegotiation", {IAC + SB + STATUS + IAC + SE + "z"}, "z", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetClient t;
        EXPECT_EQ(decode_all(t, c.chunks), c.data);
        EXPECT_EQ(t.take_answers(), c.answer);
        EXPECT_EQ(t.take_encoded(), "");
        EXPECT_FALSE(t.has_output());
        EXPECT_FALSE(t.failed());
    }
}

TEST(TelnetClient, TracksTheOptionsInForce) {
    TelnetClient t;
    EXPECT_FALSE(t.server_binary() || t.client_binary() || t.server_echo());
    decode_all(t, {IAC + WILL + BINARY + IAC + DO + BINARY + IAC + WILL + ECHO_});
    EXPECT_TRUE(t.server_binary());
    EXPECT_TRUE(t.client_binary());
    EXPECT_TRUE(t.server_echo());
    decode_all(t, {IAC + WONT + BINARY + IAC + DONT + BINARY + IAC + WONT + ECHO_});
    EXPECT_FALSE(t.server_binary() || t.client_binary() || t.server_echo());
}

TEST(TelnetClient, EncodesEveryByteValueSoThatItArrivesIntact) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    struct {
        const char* name;
        bool binary;
        std::string in, wire;
    } cases[] = {
        {"plain", false, "abc", "abc"},
        {"0xFF doubled", false, "\xB3\xFF\xE7\xFF\xFF", "\xB3\xFF\xFF\xE7\xFF\xFF\xFF\xFF"},
        {"bare CR as CR NUL", false, "a\rb", "a\r" + NUL + "b"},
        {"CR LF as CR NUL LF: the server still reads CR LF", false, "\r\n", "\r" + NUL + "\n"},
        {"in binary CR as is", true, "a\r\nb\xFF", "a\r\nb\xFF\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetClient t;
        if (c.binary) {
            decode_all(t, {IAC + DO + BINARY});
            EXPECT_EQ(t.take_answers(), IAC + WILL + BINARY);
        }
        t.encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(t.take_encoded(), c.wire);
        EXPECT_EQ(t.take_answers(), "");
    }
    // One byte at a time, as the program sends, gives the same stream.
    TelnetClient a, b;
    a.encode(reinterpret_cast<const uint8_t*>(all.data()), all.size());
    for (char ch : all) b.encode(reinterpret_cast<const uint8_t*>(&ch), 1);
    const std::string wire = a.take_encoded();
    EXPECT_EQ(b.take_encoded(), wire);
    EXPECT_EQ(wire.size(), 258u);   // 0xFF doubled, NUL after CR
    // What we encode, a server decoding as we do reads back unchanged: every byte value.
    TelnetClient server;
    std::string back;
    server.decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &back);
    EXPECT_EQ(back, all);
}

TEST(TelnetClient, NoSubnegotiationByteIsEverDataHoweverLongItIs) {
    const std::string digits(200000, '7');
    struct {
        const char* name;
        std::vector<std::string> chunks;
        std::string data, answer;
    } cases[] = {
        // Far past what libtelnet holds: it would hand the rest over as data.
        {"200 KB of digits inside SB TTYPE, then data", {"a" + IAC + SB + TTYPE + digits + IAC + SE + "b"}, "ab", ""},
        {"the same read by read", {"a" + IAC + SB + TTYPE, digits.substr(0, 4096), digits.substr(4096), IAC + SE + "b"}, "ab", ""},
        {"escapes in an overlong one", {IAC + SB + STATUS + std::string(600, '\xFF') + IAC + SE + "c"}, "c", ""},
        {"a request after an overlong one is answered",
         {IAC + DO + TTYPE + IAC + SB + TTYPE + "\x01" + digits + IAC + SE + IAC + SB + TTYPE + "\x01" + IAC + SE + "d"},
         "d",
         IAC + WILL + TTYPE + IAC + SB + TTYPE + NUL + "ANSI" + IAC + SE},
        {"one that never ends swallows everything after it", {"e" + IAC + SB + TTYPE, digits, "Command?" + digits}, "e", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetClient t;
        EXPECT_EQ(decode_all(t, c.chunks), c.data);
        EXPECT_EQ(t.take_answers(), c.answer);
        EXPECT_FALSE(t.failed());
    }
}

TEST(TelnetClient, CompressionStartedByTheServerFailsTheCodecAtThatByte) {
    // IAC SB COMPRESS2 IAC SE, then a zlib stream that inflates to 72 KB of digits.
    const std::string start = IAC + SB + "\x56" + IAC + SE;
    const std::string zlib = std::string("\x78\xDA\xED\xC1\x01\x0D\x00\x00\x00\xC2\xA0\x5C\xEF\x5F\xCC\x1E\x0E\x28", 18) +
                             std::string(71, '\0') + "\x1E\x0C\x5F\xA2\x23\xC1";
    struct {
        const char* name;
        std::vector<std::string> chunks;
        std::string data, answer;
    } cases[] = {
        {"in one read", {"ab" + IAC + WILL + ECHO_ + "c" + start + zlib + IAC + DO + SGA + "d"}, "abc", IAC + DO + ECHO_},
        {"split inside the start", {"ab" + IAC + SB, "\x56", IAC + SE + zlib, "more"}, "ab", ""},
        {"even unended", {"x" + IAC + SB + "\x56" + "\x01\x02"}, "x", ""},
        {"offered and refused first", {IAC + WILL + "\x56" + "y" + start + zlib}, "y", IAC + DONT + "\x56"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetClient t;
        std::string data;
        std::string answers;
        for (const std::string& chunk : c.chunks) {
            t.decode(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &data);
            answers += t.take_answers();
        }
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(answers, c.answer);
        ASSERT_TRUE(t.failed());
        EXPECT_STREQ(t.failure(), TELNET_FAILED_COMPRESSION);
        // Nothing more from it is data, nor answered, nor is the program's output encoded.
        const std::string later = "zz" + IAC + DO + BINARY;
        t.decode(reinterpret_cast<const uint8_t*>(later.data()), later.size(), &data);
        EXPECT_EQ(data, c.data);
        EXPECT_FALSE(t.has_output());
    }
}

// A serial port server's side of COM-PORT, spelled out.
const std::string COM_PORT = ",";   // option 44
std::string com(const std::string& body) { return IAC + SB + COM_PORT + body + IAC + SE; }

TEST(TelnetClient, AgreesToTheComPortOptionAndReadsTheRemotePort) {
    TelnetClient t;
    t.set_control(true, false);   // the program's DTR and RTS before the server offers
    std::string data;
    const std::string offer = IAC + DO + COM_PORT;
    t.decode(reinterpret_cast<const uint8_t*>(offer.data()), offer.size(), &data);
    ASSERT_TRUE(t.com_port());
    // Agreed; carrier changes asked for; speed, data size, parity and stop size asked (0); DTR
    // on and RTS off as the program has them.
    EXPECT_EQ(t.take_answers(), IAC + WILL + COM_PORT + com("\x0B\x80") + com(std::string("\x01\0\0\0\0", 5)) +
                                    com(std::string("\x02\0", 2)) + com(std::string("\x03\0", 2)) +
                                    com(std::string("\x04\0", 2)) + com("\x05\x08") + com("\x05\x0C"));
    // 9600 (0x2580), 7 bits, even parity, 2 stop bits; a modem state with carrier off at first.
    const std::string answers = com(std::string("\x65\0\0\x25\x80", 5)) + com("\x66\x07") + com("\x67\x03") +
                                com("\x68\x02") + com(std::string("\x6B\x00", 2)) + "ab";
    t.decode(reinterpret_cast<const uint8_t*>(answers.data()), answers.size(), &data);
    EXPECT_EQ(data, "ab");
    EXPECT_TRUE(t.remote_port().complete());
    EXPECT_EQ(t.remote_port().baud, 9600);
    EXPECT_EQ(t.remote_port().data_bits, 7);
    EXPECT_EQ(t.remote_port().parity, 3);
    EXPECT_EQ(t.remote_port().stop_bits, 2);
    EXPECT_FALSE(t.failed()) << "carrier that was never up has not dropped";
    // A speed with a 0xFF byte in it, escaped by the server, is read whole.
    const std::string odd = com(std::string("\x65\0\x01", 3) + IAC + IAC + NUL);
    t.decode(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), &data);
    EXPECT_EQ(t.remote_port().baud, 0x1FF00);
    // DTR and RTS go with the program's bytes, only as they change.
    t.set_control(true, false);
    EXPECT_EQ(t.take_encoded(), "");
    t.set_control(false, true);
    EXPECT_EQ(t.take_encoded(), com("\x05\x09") + com("\x05\x0B"));
}

TEST(TelnetClient, CarrierDroppingOnTheRemotePortEndsTheDataThere) {
    struct {
        const char* name;
        bool offered;
        std::string stream, data;
        bool lost;
    } cases[] = {
        {"up, then down", true, com("\x6B\x80") + "before" + com("\x6B\x08") + "after", "before", true},
        {"up, a change of another line, then down", true,
         com("\x6B\xB0") + "a" + com("\x6B\xA0") + "b" + com(std::string("\x6B\x00", 2)) + "c", "ab", true},
        {"never up", true, com(std::string("\x6B\x00", 2)) + "x" + com(std::string("\x6B\x00", 2)) + "y", "xy", false},
        {"not agreed: ignored", false, com("\x6B\x80") + "p" + com(std::string("\x6B\x00", 2)) + "q", "pq", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetClient t;
        const std::string stream = (c.offered ? IAC + DO + COM_PORT : "") + c.stream;
        std::string data;
        t.decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), &data);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(t.failed(), c.lost);
        if (c.lost) {
            EXPECT_STREQ(t.failure(), TELNET_CARRIER_LOST);
        }
    }
}

TEST(TelnetClient, SequenceEndsForAWriterThatMustNotCutOne) {
    const std::string wire = "a" + IAC + IAC + IAC + WONT + "\xC8" + IAC + SB + NAWS + NUL + "P" + IAC + IAC + IAC + SE +
                             IAC + NOP + IAC + DO;
    const size_t ends[] = {1, 3, 6, 15, 17, 19};
    size_t at = 0;
    for (size_t end : ends) {
        at = telnet_sequence_end(wire, at);
        EXPECT_EQ(at, end);
    }
    EXPECT_EQ(telnet_sequence_end(wire, wire.size()), wire.size());
    EXPECT_EQ(telnet_sequence_end(IAC + SB + "\x18\x01", 0), 4u);   // unended: to the end
}

}  // namespace

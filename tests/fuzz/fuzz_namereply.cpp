// Fuzz target: the name look-up child's reply, as the parent reads it from the pipe, through
// name_lookup_read_reply, and what it gives through name_lookup_interleave. Whatever the bytes,
// at most NAME_LOOKUP_MOST addresses come out, each a sound IPv4 or IPv6 stream address, none
// with an error; the interleaved order holds the same addresses, each family in its order.
//
// The first byte picks the form of the rest:
//   0: the bytes as they are, as the reply;
//   1: a reply built from the bytes: a head (an error now and then), a count, that many
//      records (mostly sound ones), and then a size mended by the next bytes: whole, cut short
//      or run over. A whole one gives exactly its sound records; one that counts more than are
//      kept and holds at least that many is cut to them; every other size is refused as EIO.
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pc/linux/net/namelookup.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool same(const NameAddress& a, const NameAddress& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sound(const NameAddress& a) {
    return ((a.family == AF_INET && a.length == sizeof(sockaddr_in)) ||
            (a.family == AF_INET6 && a.length == sizeof(sockaddr_in6))) &&
           a.address.ss_family == a.family && a.socktype == SOCK_STREAM &&
           (a.protocol == 0 || a.protocol == IPPROTO_TCP);
}

struct Input {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t next() { return at < end ? *at++ : 0; }
};

// A record from the input: usually sound, sometimes wrong in one field or all of them.
NameAddress record(Input& in) {
    const uint8_t how = in.next();
    NameAddress a;
    if (how % 8 == 7) {   // any bytes at all
        auto* raw = reinterpret_cast<uint8_t*>(&a);
        for (size_t i = 0; i < sizeof a; ++i) raw[i] = in.next();
        return a;
    }
    a.family = how % 2 ? AF_INET6 : AF_INET;
    a.socktype = SOCK_STREAM;
    a.protocol = how & 0x10 ? 0 : IPPROTO_TCP;
    a.length = a.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    a.address.ss_family = sa_family_t(a.family);
    auto* raw = reinterpret_cast<uint8_t*>(&a.address) + sizeof(sa_family_t);
    for (size_t i = 0; i < 20; ++i) raw[i] = in.next();
    switch (how / 32) {   // one field wrong, now and then
        case 1: a.length = socklen_t(in.next()); break;
        case 2: a.socktype = in.next(); break;
        case 3: a.address.ss_family = in.next(); break;
        default: break;
    }
    return a;
}

void check_result(const NameLookup& r) {
    check(r.addresses.size() <= NAME_LOOKUP_MOST);
    if (r.error != 0) check(r.addresses.empty());
    for (const NameAddress& a : r.addresses) check(sound(a));
    // Interleaved: every address once, each family in its own order, by turns while both last.
    const std::vector<NameAddress> order = name_lookup_interleave(r.addresses);
    check(order.size() == r.addresses.size());
    if (order.empty()) return;
    check(order[0].family == r.addresses[0].family);
    for (const int family : {AF_INET, AF_INET6}) {
        std::vector<const NameAddress*> given, tried;
        for (const NameAddress& a : r.addresses) if (a.family == family) given.push_back(&a);
        for (const NameAddress& a : order) if (a.family == family) tried.push_back(&a);
        check(given.size() == tried.size());
        for (size_t i = 0; i < given.size(); ++i) check(same(*given[i], *tried[i]));
    }
    for (size_t i = 2; i < order.size(); ++i) {
        // Two of a family together only once the other family has no more left.
        if (order[i].family == order[i - 1].family) {
            for (size_t j = i + 1; j < order.size(); ++j) check(order[j].family == order[i].family);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        const NameLookup r = name_lookup_read_reply(data + 1, size - 1);
        if (size - 1 < sizeof(NameReplyHead)) check(r.error == EAI_SYSTEM && r.system_error == EIO);
        check_result(r);
        return 0;
    }
    Input in{data + 1, data + size};
    NameReplyHead head{};
    const uint8_t kind = in.next();
    head.error = kind % 8 == 0 ? EAI_NONAME : 0;
    head.count = kind & 0x80 ? uint32_t(in.next()) << 8 | in.next() : in.next() % (NAME_LOOKUP_MOST + 4);
    const size_t records = std::min<size_t>(head.count, NAME_LOOKUP_MOST + 4);
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    std::vector<NameAddress> made;
    for (size_t i = 0; i < records; ++i) {
        made.push_back(record(in));
        bytes.append(reinterpret_cast<const char*>(&made.back()), sizeof(NameAddress));
    }
    // The size mended: 0 whole; otherwise cut short or run over by up to a record and a half.
    const uint8_t mend = in.next();
    const size_t by = (size_t(in.next()) << 8 | in.next()) % (sizeof(NameAddress) * 3 / 2) + 1;
    if (mend % 3 == 1) bytes.resize(bytes.size() > by ? bytes.size() - by : 0);
    if (mend % 3 == 2) bytes.append(by, char(in.next()));
    const NameLookup r = name_lookup_read_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    check_result(r);

    const size_t whole = sizeof head + size_t(head.count) * sizeof(NameAddress);
    const size_t bound = sizeof head + NAME_LOOKUP_MOST * sizeof(NameAddress);
    const bool taken = head.count > NAME_LOOKUP_MOST ? bytes.size() >= bound : bytes.size() == whole;
    if (!taken) {
        check(r.error == EAI_SYSTEM && r.system_error == EIO && r.addresses.empty());
        return 0;
    }
    check(r.error == head.error);
    if (head.error != 0) return 0;
    std::vector<NameAddress> expected;
    for (size_t i = 0; i < made.size() && i < NAME_LOOKUP_MOST; ++i) {
        if (sound(made[i])) expected.push_back(made[i]);
    }
    check(r.addresses.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) check(same(r.addresses[i], expected[i]));
    return 0;
}

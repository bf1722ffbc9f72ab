// Register map of the triangle engine: byte addresses into the 16,384-word
// register file, as the command lists address them.
#pragma once

#include <cstdint>

namespace tessel::te {

// Gives the numbers needed to address a register, tell one kind of command-list header from
// another and read a header's flag bits. Register constants are byte addresses on 4-byte steps, so
// dividing by 4 gives the word index: 0x6408 becomes 6402. The 16,384 words span 65,536 bytes,
// which is why uint16_t can hold each address. Header kinds are plain numbers, whereas write modes
// and vertex flags already sit at their bit positions.
constexpr uint32_t kRegisterWords = 16384;

constexpr uint16_t TEINSTRDATA = 0x0010;
constexpr uint16_t TEINSTRCNTL = 0x0014;
constexpr uint16_t TEVTXCNTL = 0x4000;
constexpr uint16_t TXTLDCNTL = 0x6404;
constexpr uint16_t TXTADDRCNTL = 0x6408;
constexpr uint16_t TXTPIPCNTL = 0x640C;
constexpr uint16_t TXTTABCNTL = 0x6410;
// The four bases are consecutive words, so base n is at TXTLODBASE0 + 4 * n; base 2 gives 0x641C.
constexpr uint16_t TXTLODBASE0 = 0x6414;
constexpr uint16_t TXTLODBASE1 = 0x6418;
constexpr uint16_t TXTLODBASE2 = 0x641C;
constexpr uint16_t TXTLODBASE3 = 0x6420;
constexpr uint16_t TXTLDSRCADDR = 0x6424;
constexpr uint16_t TXTCOUNT = 0x6428;
constexpr uint16_t TXTUVMAX = 0x642C;
constexpr uint16_t TXTUVMASK = 0x6430;
constexpr uint16_t TXTREG6434 = 0x6434;
constexpr uint16_t TXTREG6438 = 0x6438;
constexpr uint16_t TXTEXPTYPE = 0x643C;
constexpr uint16_t TXTCONST0 = 0x6440;
constexpr uint16_t TXTCONST1 = 0x6444;
constexpr uint16_t TXTCONST2 = 0x6448;
constexpr uint16_t TXTCONST3 = 0x644C;
constexpr uint16_t DBSUPERGENCONTROL = 0x8004;
constexpr uint16_t DBUSERCONTROL = 0x8008;
constexpr uint16_t DBDISCARDCONTROL = 0x800C;
// 0x8010 and 0x8014 have no constant here, so adding 4 to DBDISCARDCONTROL does not reach this
// register.
constexpr uint16_t DBFBCLIP = 0x8018;
constexpr uint16_t DBXWINCLIP = 0x801C;
constexpr uint16_t DBYWINCLIP = 0x8020;
constexpr uint16_t DBDESTCONTROL = 0x8024;
constexpr uint16_t DBDESTBASEADDR = 0x8028;
constexpr uint16_t DBDESTXSTRIDE = 0x802C;
constexpr uint16_t DBSRCCNTL = 0x8030;
constexpr uint16_t DBSRCBASEADDR = 0x8034;
constexpr uint16_t DBSRCXSTRIDE = 0x8038;
constexpr uint16_t DBSRCOFFSET = 0x803C;
constexpr uint16_t DBZCNTL = 0x8040;
constexpr uint16_t DBZBASEADDR = 0x8044;
constexpr uint16_t DBZOFFSET = 0x8048;
constexpr uint16_t DBZCLIP = 0x804C;
constexpr uint16_t DBSSBDSBCNTL = 0x8050;
constexpr uint16_t DBCONSTCOLOR = 0x8054;
constexpr uint16_t DBMULTACNTL = 0x8058;
constexpr uint16_t DBMULTACONST0 = 0x805C;
constexpr uint16_t DBMULTACONST1 = 0x8060;
constexpr uint16_t DBMULTBCNTL = 0x8064;
constexpr uint16_t DBMULTBCONST0 = 0x8068;
constexpr uint16_t DBMULTBCONST1 = 0x806C;
constexpr uint16_t DBALUCNTL = 0x8070;
constexpr uint16_t DBSRCALPHACNTL = 0x8074;
constexpr uint16_t DBDESTALPHACNTL = 0x8078;
constexpr uint16_t DBDESTALPHACONST = 0x807C;
constexpr uint16_t DBDITHERMATRIXA = 0x8080;
constexpr uint16_t DBDITHERMATRIXB = 0x8084;

// Header kinds (bits 28-31 of a header word).
constexpr uint32_t kHeaderRegisterWrite = 1;
// Compare with the header shifted right by 28: 0x20000000 becomes 2.
constexpr uint32_t kHeaderVertex = 2;
constexpr uint32_t kHeaderPoint = 4;

// Register-write modes (bits 11-12 of a register-write header).
constexpr uint32_t kWriteStore = 0x0000;
constexpr uint32_t kWriteInvalid = 0x0800;
constexpr uint32_t kWriteOr = 0x1000;
// Both mode bits are set, so mask the header with 0x1800 and compare the whole field; testing the
// kWriteOr bit alone would also match this mode.
constexpr uint32_t kWriteAndNot = 0x1800;

// Vertex-instruction header bits.
constexpr uint32_t kVtxShaded = 1u << 16;
constexpr uint32_t kVtxTextured = 1u << 17;
constexpr uint32_t kVtxPerspective = 1u << 18;
constexpr uint32_t kVtxNew = 1u << 19;
constexpr uint32_t kVtxFanOrder = 1u << 20;

}  // namespace tessel::te

// Packs in memory: clock references, time stamps, payload access and the video surgeries,
// with packets whose fields claim more than the packet holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cut/media_handle.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A chain of one node per piece.
ChunkNode* nodes_of(const std::vector<Bytes>& pieces) {
  ChunkNode* head = nullptr;
  ChunkNode* tail = nullptr;
  for (const Bytes& b : pieces) {
    tail = chunk_new(tail, static_cast<int32_t>(b.size()));
    if (!head) head = tail;
    std::memcpy(tail->data, b.data(), b.size());
    tail->used = static_cast<int32_t>(b.size());
  }
  return head;
}

Bytes node_bytes(const ChunkNode* n) { return Bytes(n->data, n->data + n->used); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes mpeg2_pack_header() { return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8}; }

// An MPEG-2 PES packet with the given header data and payload.
Bytes pes(int id, const Bytes& header_data, const Bytes& payload, int flags = 0) {
  size_t len = 3 + header_data.size() + payload.size();
  Bytes b = {0, 0, 1, static_cast<uint8_t>(id), static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len), 0x81, static_cast<uint8_t>(flags),
             static_cast<uint8_t>(header_data.size())};
  b.insert(b.end(), header_data.begin(), header_data.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes stamp_bytes(int prefix, uint64_t t) {
  return {static_cast<uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1), static_cast<uint8_t>(t >> 22),
          static_cast<uint8_t>(((t >> 14) & 0xFE) | 1), static_cast<uint8_t>(t >> 7),
          static_cast<uint8_t>(((t << 1) & 0xFE) | 1)};
}

uint64_t stamp_of(const uint8_t* b) {
  return (uint64_t((b[0] >> 1) & 7) << 30) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] >> 1) << 15) |
         (uint64_t(b[3]) << 7) | (b[4] >> 1);
}

struct PackFixture {
  PackRecord pack{};
  PackFixture(const Bytes& header, const std::vector<Bytes>& packets) {
    pack.header = nodes_of({header});
    pack.packets = nodes_of(packets);
  }
  ~PackFixture() { pack_free_contents(&pack); }
};

TEST(PsPack, ClockReferenceOfBothHeaderForms) {
  PackFixture two(mpeg2_pack_header(), {});
  const uint64_t scr = (uint64_t{1} << 32) * 300 + 299;  // every base bit region and the extension
  pack_set_scr(&two.pack, scr);
  EXPECT_EQ(pack_get_scr(&two.pack), scr);
  const uint8_t* h = two.pack.header->data;
  EXPECT_EQ(h[4] & 0xC4, 0x44);  // '01' and a marker
  EXPECT_EQ(h[6] & 0x04, 0x04);
  EXPECT_EQ(h[8] & 0x04, 0x04);
  EXPECT_EQ(h[9] & 0x01, 0x01);

  // MPEG-1: base x 300, and the mux-rate byte 9 is left as it is.
  PackFixture one({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x01, 0x23}, {});
  pack_set_scr(&one.pack, 123456789ull * 300 + 17);
  EXPECT_EQ(pack_get_scr(&one.pack), 123456789ull * 300);
  EXPECT_EQ(one.pack.header->data[9], 0x80);
  EXPECT_EQ(one.pack.header->data[4] & 0xF1, 0x21);
}

TEST(PsPack, NewClockReferenceShiftsTimeStampsWithTheWrap) {
  const uint64_t near_wrap = (uint64_t{1} << 33) - 100;
  Bytes stamps = stamp_bytes(3, near_wrap);
  Bytes dts = stamp_bytes(1, near_wrap - 50);
  stamps.insert(stamps.end(), dts.begin(), dts.end());
  PackFixture f(mpeg2_pack_header(), {pes(0xE0, stamps, {1, 2, 3}, 0xC0), pes(0xBE, {}, {0xFF})});
  uint64_t old = pack_get_scr(&f.pack);
  pack_set_scr(&f.pack, old);  // delta 0: nothing moves
  EXPECT_EQ(stamp_of(f.pack.packets->data + 9), near_wrap);
  pack_set_scr(&f.pack, old + 300 * 1000);
  const uint8_t* p = f.pack.packets->data;
  EXPECT_EQ(stamp_of(p + 9), 900u);
  EXPECT_EQ(stamp_of(p + 14), 850u);
  EXPECT_EQ(p[9] & 0xF1, 0x31);  // prefix and marker kept
  EXPECT_EQ(p[14] & 0xF1, 0x11);
  pack_set_scr(&f.pack, old);  // and back across the wrap
  EXPECT_EQ(stamp_of(p + 9), near_wrap);
}

// Moving a pack in time moves its clock and its stamps alike, backward or forward across the
// wrap, and keeps the clock's extension.
TEST(PsPack, ShiftInTimeMovesClockAndStampsAcrossTheWrap) {
  const uint64_t wrap = uint64_t{1} << 33;
  PackFixture f(mpeg2_pack_header(), {pes(0xE0, stamp_bytes(2, 1000), {1, 2, 3}, 0x80)});
  pack_set_scr(&f.pack, 500 * 300 + 123);  // the stamp goes with it
  const uint64_t pts = stamp_of(f.pack.packets->data + 9);
  pack_shift_time(&f.pack, -2000);
  EXPECT_EQ(pack_get_scr(&f.pack), (wrap - 1500) * 300 + 123);
  EXPECT_EQ(stamp_of(f.pack.packets->data + 9), (pts + wrap - 2000) % wrap);
  pack_shift_time(&f.pack, 2000);
  EXPECT_EQ(pack_get_scr(&f.pack), 500u * 300 + 123);
  EXPECT_EQ(stamp_of(f.pack.packets->data + 9), pts);
}

// Where the clock steps between two packs read one after the other: more than a second back or
// more than five seconds on, the 33-bit wrap not counted as a step.
TEST(PsPack, ClockStepsBetweenPacks) {
  const uint64_t wrap = uint64_t{1} << 33;
  struct Case {
    uint64_t previous, next;  // 90 kHz
    bool steps;
  } cases[] = {
      {90000, 90000, false},          {90000, 90001, false},       {180000, 90000, false},
      {180000, 89999, true},          {90000, 90000 + 450000, false}, {90000, 90001 + 450000, true},
      {wrap - 100, 200, false},       {200, wrap - 100, false},    {wrap - 100, 900000, true},
      {27000000, 45000, true},
  };
  for (const Case& k : cases)
    EXPECT_EQ(pack_clock_steps(k.previous * 300, k.next * 300 + 299), k.steps) << k.previous << " to " << k.next;
}

// Fields that a packet claims but does not hold are never read or written.
TEST(PsPack, FieldsOutsideTheirPacketAreLeftAlone) {
  // PTS, DTS and ESCR flagged, but only 3 header bytes before 3 payload bytes.
  Bytes shortp = {0, 0, 1, 0xE0, 0, 9, 0x81, 0xE0, 0x03, 0x21, 0x00, 0x01, 0xAA, 0xBB, 0xCC};
  // A header_data_length of 200 in a 20-byte packet.
  Bytes longhdr = pes(0xE0, {}, Bytes(11, 0x55));
  longhdr[8] = 200;
  // An MPEG-1 packet that is all stuffing.
  Bytes stuffing = {0, 0, 1, 0xC0, 0, 10};
  stuffing.resize(16, 0xFF);
  PackFixture f(mpeg2_pack_header(), {shortp, longhdr, stuffing});
  pack_set_scr(&f.pack, pack_get_scr(&f.pack) + 27000000);
  ChunkNode* p = f.pack.packets;
  EXPECT_EQ(node_bytes(p), shortp);
  EXPECT_EQ(node_bytes(p->next), longhdr);
  EXPECT_EQ(node_bytes(p->next->next), stuffing);
  for (ChunkNode* n = p; n; n = n->next) {
    EXPECT_LE(packet_payload_offset(n), n->used);
    EXPECT_GE(packet_payload_length(n), 0);
  }
  EXPECT_EQ(packet_payload_length(p->next), 0);
  ByteSpan* video = gather_video_span(&f.pack, 0xE0);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->length, 3);  // only the short packet's three payload bytes
  scatter_video_span(&f.pack, 0xE0, video);
  span_free(video);
  EXPECT_EQ(node_bytes(p->next), longhdr);
}

// The video gathered into storage kept from pack to pack: the same bytes as a span of its own,
// for a large pack and then a smaller one in the same storage (nothing of the larger one
// shows), cut to a prefix, and written back into the smaller pack's packets without touching
// the audio between them.
TEST(PsPack, VideoGatheredIntoKeptStorageMatchesItsOwnSpan) {
  PackFixture large(mpeg2_pack_header(), {pes(0xE0, {}, Bytes(900, 0x11)), pes(0xE0, {}, Bytes(700, 0x22))});
  PackFixture small(mpeg2_pack_header(),
                    {pes(0xE0, {}, {1, 2, 3}), pes(0xC0, {}, {9, 9}), pes(0xE0, {}, {4, 5})});
  VideoSpanStorage storage{};
  for (PackFixture* f : {&large, &small}) {
    ByteSpan* own = gather_video_span(&f->pack, 0xE0);
    ASSERT_NE(own, nullptr);
    ByteSpan kept{};
    ASSERT_TRUE(gather_video_span_kept(&f->pack, 0xE0, INT32_MAX, &storage, &kept));
    EXPECT_EQ(Bytes(kept.data, kept.data + kept.length), Bytes(own->data, own->data + own->length));
    span_free(own);
  }
  ByteSpan prefix{};
  ASSERT_TRUE(gather_video_span_kept(&small.pack, 0xE0, 4, &storage, &prefix));
  EXPECT_EQ(Bytes(prefix.data, prefix.data + prefix.length), (Bytes{1, 2, 3, 4}));
  ByteSpan none{};
  EXPECT_TRUE(gather_video_span_kept(&small.pack, 0xE2, INT32_MAX, &storage, &none));
  EXPECT_EQ(none.length, 0);
  ByteSpan all{};
  ASSERT_TRUE(gather_video_span_kept(&small.pack, 0xE0, INT32_MAX, &storage, &all));
  for (int32_t i = 0; i < all.length; ++i) all.data[i] = static_cast<uint8_t>(0xA0 + i);
  scatter_video_span_kept(&small.pack, 0xE0, &all);
  const ChunkNode* p = small.pack.packets;
  EXPECT_EQ(node_bytes(p), pes(0xE0, {}, {0xA0, 0xA1, 0xA2}));
  EXPECT_EQ(node_bytes(p->next), pes(0xC0, {}, {9, 9}));
  EXPECT_EQ(node_bytes(p->next->next), pes(0xE0, {}, {0xA3, 0xA4}));
  video_span_storage_release(&storage);
}

TEST(PsPack, TimeStampsTakenOutLeaveStuffing) {
  Bytes stamps = stamp_bytes(3, 5000);
  Bytes dts = stamp_bytes(1, 4000);
  stamps.insert(stamps.end(), dts.begin(), dts.end());
  stamps.insert(stamps.end(), {0x44, 0, 4, 0, 4, 1});  // an ESCR
  Bytes two = pes(0xE0, stamps, {7, 8, 9}, 0xE0);
  Bytes one = {0, 0, 1, 0xE0, 0, 17, 0xFF, 0xFF, 0x40, 0x20};  // stuffing, STD buffer, then
  Bytes s1 = stamp_bytes(3, 5000), d1 = stamp_bytes(1, 4000);      // PTS and DTS
  one.insert(one.end(), s1.begin(), s1.end());
  one.insert(one.end(), d1.begin(), d1.end());
  one.push_back(0x99);
  Bytes audio = pes(0xC0, stamp_bytes(2, 100), {1}, 0x80);
  PackFixture f(mpeg2_pack_header(), {two, one, audio});
  pack_strip_timestamps(&f.pack, 0xE0);
  Bytes a = node_bytes(f.pack.packets);
  EXPECT_EQ(a[7], 0);
  EXPECT_EQ(Bytes(a.begin() + 9, a.begin() + 9 + 16), Bytes(16, 0xFF));
  EXPECT_EQ(Bytes(a.end() - 3, a.end()), (Bytes{7, 8, 9}));
  EXPECT_EQ(packet_payload_offset(f.pack.packets), 9 + 16);
  Bytes b = node_bytes(f.pack.packets->next);
  EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 17), Bytes(11, 0xFF));
  EXPECT_EQ(Bytes(b.begin() + 17, b.begin() + 20), (Bytes{0x40, 0x20, 0x0F}));  // STD buffer kept
  EXPECT_EQ(packet_payload_offset(f.pack.packets->next), 20);
  EXPECT_EQ(node_bytes(f.pack.packets->next->next), audio);  // another stream: untouched
}

TEST(PsPack, ListsRestampByDurationAndTestContiguity) {
  PackRecord* a = static_cast<PackRecord*>(std::calloc(1, sizeof(PackRecord)));
  PackRecord* b = static_cast<PackRecord*>(std::calloc(1, sizeof(PackRecord)));
  PackRecord* c = static_cast<PackRecord*>(std::calloc(1, sizeof(PackRecord)));
  for (PackRecord* p : {a, b, c}) p->header = nodes_of({mpeg2_pack_header()});
  a->duration = 1800;
  b->duration = 1800;
  c->duration = 3600;
  PackListNode* head = pack_list_append(nullptr, a);
  PackListNode* tail = pack_list_append(pack_list_append(head, b), c);
  EXPECT_EQ(pack_list_duration(head), 7200u);
  pack_list_restamp(head, 900000);
  EXPECT_EQ(pack_get_scr(a), 900000u);
  EXPECT_EQ(pack_get_scr(b), 901800u);
  EXPECT_EQ(pack_get_scr(c), 903600u);
  PackFixture next(mpeg2_pack_header(), {});
  pack_set_scr(&next.pack, 907200);
  EXPECT_TRUE(pack_list_contiguous(tail, &next.pack));
  pack_set_scr(&next.pack, 907201);
  EXPECT_FALSE(pack_list_contiguous(tail, &next.pack));
  EXPECT_FALSE(pack_list_contiguous(nullptr, &next.pack));
  pack_list_free(head);
}

Bytes video_payload(size_t before, bool sequence_header, size_t after) {
  Bytes b(before, 0x11);
  if (sequence_header) b.insert(b.end(), {0, 0, 1, 0xB3});
  b.insert(b.end(), after, 0x22);
  return b;
}

TEST(PsPack, PaddingInFrontOfTheSequenceHeader) {
  Bytes pts = stamp_bytes(2, 90000);
  {
    // The header starts 20 bytes into the second video packet; the first becomes padding.
    PackFixture f(mpeg2_pack_header(), {pes(0xE0, pts, Bytes(30, 0x11)), pes(0xC0, {}, {1, 2}),
                                        pes(0xE0, pts, video_payload(20, true, 10))});
    Bytes moved = node_bytes(f.pack.packets->next->next);
    pad_video_before_sequence_header(&f.pack, 0xE0);
    Bytes first = node_bytes(f.pack.packets);
    EXPECT_EQ(first[3], 0xBE);
    EXPECT_EQ(first[4] << 8 | first[5], int(first.size()) - 6);
    Bytes third = node_bytes(f.pack.packets->next->next);
    ASSERT_EQ(third.size(), moved.size());
    EXPECT_EQ(Bytes(third.begin(), third.begin() + 6), (Bytes{0, 0, 1, 0xBE, 0, 14}));
    // The moved header ends where the sequence header begins.
    EXPECT_EQ(third[20 + 3], 0xE0);
    EXPECT_EQ(third[20 + 4] << 8 | third[20 + 5], int(third.size()) - 20 - 6);
    EXPECT_EQ(Bytes(third.begin() + 20 + 14, third.begin() + 20 + 18), (Bytes{0, 0, 1, 0xB3}));
  }
  {
    // Six bytes in: a padding packet of length 0.
    PackFixture f(mpeg2_pack_header(), {pes(0xE0, {}, video_payload(6, true, 4))});
    pad_video_before_sequence_header(&f.pack, 0xE0);
    Bytes p = node_bytes(f.pack.packets);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), (Bytes{0, 0, 1, 0xBE, 0, 0}));
    EXPECT_EQ(Bytes(p.begin() + 6 + 9, p.begin() + 6 + 13), (Bytes{0, 0, 1, 0xB3}));
  }
  {
    // No sequence header, or one fewer than 6 bytes in: nothing changes.
    Bytes a = pes(0xE0, {}, video_payload(10, false, 0));
    Bytes b = pes(0xE0, {}, video_payload(3, true, 5));
    PackFixture f(mpeg2_pack_header(), {a});
    PackFixture g(mpeg2_pack_header(), {b});
    pad_video_before_sequence_header(&f.pack, 0xE0);
    pad_video_before_sequence_header(&g.pack, 0xE0);
    EXPECT_EQ(node_bytes(f.pack.packets), a);
    EXPECT_EQ(node_bytes(g.pack.packets), b);
  }
}

TEST(PsPack, VideoEndsAfterTheSequenceEndCode) {
  auto with_end = [](size_t after) {
    Bytes b = {9, 9, 0, 0, 1, 0xB7};
    b.insert(b.end(), after, 0x33);
    return b;
  };
  {
    // Four bytes after the code: the packet shrinks by four, no padding packet.
    PackFixture f(mpeg2_pack_header(), {pes(0xE0, {}, with_end(4)), pes(0xC0, {}, {1})});
    int64_t before = pack_size(&f.pack);
    truncate_video_after_sequence_end(&f.pack, 0xE0);
    EXPECT_EQ(pack_size(&f.pack), before - 4);
    Bytes p = node_bytes(f.pack.packets);
    EXPECT_EQ(p.size(), 9u + 6u);
    EXPECT_EQ(p[4] << 8 | p[5], int(p.size()) - 6);
    EXPECT_EQ(f.pack.packets->next->data[3], 0xC0);
  }
  {
    // Twenty bytes after it: a 20-byte padding packet follows, later video becomes padding.
    PackFixture f(mpeg2_pack_header(), {pes(0xE0, {}, with_end(20)), pes(0xE0, {}, {5, 5, 5})});
    int64_t before = pack_size(&f.pack);
    truncate_video_after_sequence_end(&f.pack, 0xE0);
    EXPECT_EQ(pack_size(&f.pack), before);
    ChunkNode* pad = f.pack.packets->next;
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(node_bytes(pad), (Bytes{0, 0, 1, 0xBE, 0, 14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pad->next->data[3], 0xBE);
    EXPECT_EQ(pad->next->used, 12);
  }
  {
    Bytes a = pes(0xE0, {}, {1, 2, 3, 4});
    PackFixture f(mpeg2_pack_header(), {a});
    truncate_video_after_sequence_end(&f.pack, 0xE0);
    EXPECT_EQ(node_bytes(f.pack.packets), a);
  }
}

TEST(PsPack, ReadDropsAPacketCutShortByTheEndOfTheFile) {
  Bytes file = mpeg2_pack_header();
  Bytes whole = pes(0xC0, {}, Bytes(50, 0x44));
  Bytes cut = pes(0xE0, {}, Bytes(100, 0x55));
  cut.resize(40);
  file.insert(file.end(), whole.begin(), whole.end());
  file.insert(file.end(), cut.begin(), cut.end());
  const std::string path = testing_support::temp_dir() + "/short.mpg";
  testing_support::write_file(path, file);
  StreamReader* r = sr_open(path.c_str());
  ASSERT_NE(r, nullptr);
  PackRecord pack{};
  EXPECT_EQ(read_pack(r, &pack), int32_t(14 + whole.size()));
  ASSERT_NE(pack.packets, nullptr);
  EXPECT_EQ(node_bytes(pack.packets), whole);
  EXPECT_EQ(pack.packets->next, nullptr);
  pack_free_contents(&pack);
  sr_close(r);
}

// A pack that holds no packet (only a system header, or nothing) is read as a pack of its own:
// the next pack's header, with its later clock reference, does not join its header, where a
// writer taking the first clock reference of the header for the pack's would step back.
TEST(PsPack, APackWithoutPacketsEndsAtTheNextPack) {
  auto pack_at_scr = [](uint8_t low) {
    Bytes h = mpeg2_pack_header();
    h[8] = static_cast<uint8_t>(low << 3 | 0x04);  // SCR base bits 4-0
    return h;
  };
  const Bytes system = {0, 0, 1, 0xBB, 0, 6, 0x80, 0, 1, 4, 0xE1, 0xFF};
  const Bytes audio = pes(0xC0, {}, Bytes(50, 0x44)), video = pes(0xE0, {}, Bytes(60, 0x55));
  const Bytes end = {0, 0, 1, 0xB9};
  struct Case {
    const char* name;
    Bytes first_header;  // the first pack's header, with what else it holds before the next pack
    Bytes next;          // what follows it
    bool next_is_pack;
  } cases[] = {
      {"a system header only, then audio", pack_at_scr(1) + system, pack_at_scr(2) + audio, true},
      {"nothing, then audio", pack_at_scr(1), pack_at_scr(2) + audio, true},
      {"a system header only, then video", pack_at_scr(1) + system, pack_at_scr(2) + system + video, true},
      {"a system header only, then the end", pack_at_scr(1) + system, end, false},
  };
  for (const Case& c : cases) {
    const std::string path = testing_support::temp_dir() + "/packs.mpg";
    testing_support::write_file(path, c.first_header + c.next);
    StreamReader* r = sr_open(path.c_str());
    ASSERT_NE(r, nullptr) << c.name;
    PackRecord first{}, second{};
    EXPECT_EQ(read_pack(r, &first), int32_t(c.first_header.size())) << c.name;
    EXPECT_EQ(first.packets, nullptr) << c.name;
    EXPECT_EQ(pack_get_scr(&first), 300u) << c.name;
    if (c.next_is_pack) {
      EXPECT_EQ(read_pack(r, &second), int32_t(c.next.size())) << c.name;
      EXPECT_EQ(pack_get_scr(&second), 600u) << c.name;
      EXPECT_NE(second.packets, nullptr) << c.name;
    } else {
      EXPECT_EQ(sr_show_bits(r, 32), 0x1B9u) << c.name;
    }
    pack_free_contents(&first);
    pack_free_contents(&second);
    sr_close(r);
  }
}

TEST(PsPack, PaddingCopyKeepsHeadersAndSizes) {
  PackFixture f({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xBB, 0, 0},
                {pes(0xE0, {}, {1, 2, 3}), pes(0xC0, {}, {4})});
  PackRecord copy{};
  ASSERT_TRUE(pack_clone_as_padding(&f.pack, &copy));
  EXPECT_TRUE(pack_has_system_header(&copy));
  EXPECT_EQ(pack_size(&copy), pack_size(&f.pack));
  EXPECT_EQ(pack_video_stream_id(&copy), 0);
  EXPECT_EQ(pack_video_stream_id(&f.pack), 0xE0);
  for (ChunkNode* p = copy.packets; p; p = p->next) {
    EXPECT_EQ(p->data[3], 0xBE);
    EXPECT_EQ(p->data[4] << 8 | p->data[5], p->used - 6);
  }
  pack_free_contents(&copy);
}

}  // namespace

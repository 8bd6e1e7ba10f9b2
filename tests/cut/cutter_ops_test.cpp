#include "cut/cutter_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::temp_dir;
using testing_support::write_file;

// Builds a chain whose nodes hold the given pieces, in order.
ChunkNode* chain_of(const std::vector<std::vector<uint8_t>>& pieces) {
  ChunkNode* head = nullptr;
  ChunkNode* tail = nullptr;
  for (const auto& p : pieces) {
    tail = chunk_new(tail, static_cast<int32_t>(p.size()) + 4);
    if (!head) head = tail;
    std::memcpy(tail->data, p.data(), p.size());
    tail->used = static_cast<int32_t>(p.size());
  }
  return head;
}

std::vector<uint8_t> chain_bytes(const ChunkNode* head) {
  std::vector<uint8_t> v;
  for (const ChunkNode* n = head; n; n = n->next) v.insert(v.end(), n->data, n->data + n->used);
  return v;
}

TEST(CutterOps, DefaultsAndReset) {
  CutterOps ops;
  std::memset(&ops, 0xAB, sizeof(ops));
  cutter_ops_defaults(&ops);
  EXPECT_EQ(ops.reader, nullptr);
  EXPECT_EQ(ops.cut(&ops, "x", 0, 10), kCutOk);
  EXPECT_EQ(ops.progress("x", 50), 0);
  auto my_progress = [](const char*, int32_t) -> int32_t { return 7; };
  ops.progress = my_progress;
  ops.cut = nullptr;
  ops.close(&ops);  // the default close is the reset, which keeps progress
  EXPECT_EQ(ops.cut, &cutter_noop_cut);
  EXPECT_EQ(ops.close, &cutter_ops_reset);
  EXPECT_EQ(ops.progress("x", 1), 7);
  EXPECT_STREQ(cut_status_text(kCutCancelled), "cancelled");
  EXPECT_STREQ(cut_status_text(kCutNoStart), "input ended before the start");
}

TEST(CutterOps, TrefDiffAcrossTheWrap) {
  struct Case {
    int32_t a, b, want;
  } cases[] = {{0, 1023, 1},  {1, 1022, 3}, {2, 1023, 3},     {7, 1020, 11}, {0, 511, -511},
               {5, 3, 2},     {3, 5, -2},   {1023, 0, -1},    {1020, 7, -11}, {0, 512, -512},
               {511, 0, 511}, {100, 90, 10}};
  for (const Case& c : cases) EXPECT_EQ(tref_diff(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ChunkChain, FindAcrossNodeBoundaries) {
  const uint8_t ext[] = {0, 0, 1, 0xB5};
  struct Case {
    std::vector<std::vector<uint8_t>> pieces;
    int32_t start;
    int32_t want;
  } cases[] = {
      // 00 00 at the end of one node, 01 B5 at the start of the next.
      {{{9, 9, 0, 0}, {1, 0xB5, 7}}, 0, 2},
      // Wholly inside the second node.
      {{{9, 9}, {3, 0, 0, 1, 0xB5}}, 0, 3},
      // The start offset passes over the first occurrence.
      {{{0, 0, 1, 0xB5, 0, 0, 1, 0xB5}}, 1, 4},
      // A match never spans three nodes: bytes past the next node do not match.
      {{{8, 0, 0}, {1}, {0xB5, 0, 0, 1, 0xB5}}, 0, 5},
      // A candidate that needs bytes past the last node ends the search.
      {{{5, 0, 0, 1}}, 0, -1},
      {{{1, 2, 3}, {4, 5}}, 0, -1},
  };
  for (const Case& c : cases) {
    ChunkNode* head = chain_of(c.pieces);
    EXPECT_EQ(chain_find(head, c.start, ext, 4), c.want);
    chain_free(head);
  }
  EXPECT_EQ(chain_find(nullptr, 0, ext, 4), -1);
}

TEST(ChunkChain, ByteAccessCloneFillWrite) {
  ChunkNode* head = chain_of({{1, 2, 3}, {4, 5}, {6}});
  EXPECT_EQ(chain_length(head), 6);
  EXPECT_EQ(chain_get_byte(head, 3), 4);
  EXPECT_EQ(chain_get_byte(head, 5), 6);
  EXPECT_EQ(chain_get_byte(head, 6), 0);  // at the length
  chain_set_byte(head, 6, 99);            // changes nothing
  chain_set_byte(head, 4, 50);
  EXPECT_EQ(chain_bytes(head), (std::vector<uint8_t>{1, 2, 3, 4, 50, 6}));

  ChunkNode* copy = chain_clone(head);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(chain_bytes(copy), chain_bytes(head));
  int nodes = 0;
  for (ChunkNode *a = head, *b = copy; a; a = a->next, b = b->next, ++nodes) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->used, b->used);
    EXPECT_EQ(b->capacity, a->used);
    if (b->next) {
      EXPECT_EQ(b->next->prev, b);
    }
  }
  EXPECT_EQ(nodes, 3);
  chain_fill(copy, 0);
  EXPECT_EQ(chain_bytes(copy), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(chain_bytes(head)[0], 1);  // the copy shares nothing

  std::string path = temp_dir() + "/chain.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(chain_write(head, f));
  std::fclose(f);
  EXPECT_EQ(testing_support::read_file(path), chain_bytes(head));
  chain_free(copy);
  chain_free(head);
  EXPECT_EQ(chain_clone(nullptr), nullptr);
  EXPECT_EQ(chain_length(nullptr), 0);
}

TEST(ChunkChain, NewNodeIsLinkedAfterItsPredecessor) {
  ChunkNode* a = chunk_new(nullptr, 8);
  ChunkNode* c = chunk_new(a, 8);
  ChunkNode* b = chunk_new(a, 8);  // goes between a and c
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(b->used, 0);
  EXPECT_EQ(chunk_new(nullptr, 0), nullptr);
  chain_free(a);
}

ByteSpan* span_of(const std::vector<uint8_t>& v) {
  return span_copy_of(v.data(), static_cast<int32_t>(v.size()));
}

bool stop_at_picture(uint32_t w) { return w == 0x100; }

TEST(ChunkChain, ReadUnitChainCopiesOneUnit) {
  // A 300-byte GOP unit (header and a user-data unit inside it), then a picture start code.
  std::vector<uint8_t> file = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
  std::vector<uint8_t> user = {0, 0, 1, 0xB2};
  file.insert(file.end(), user.begin(), user.end());
  while (file.size() < 300) file.push_back(static_cast<uint8_t>(0x20 + file.size() % 50));
  std::vector<uint8_t> unit = file;
  const uint8_t picture[] = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0, 0, 1, 0x01, 0x55};
  file.insert(file.end(), picture, picture + sizeof(picture));
  std::string path = temp_dir() + "/units.m2v";
  write_file(path, file);

  StreamReader* r = sr_open(path.c_str());
  ASSERT_NE(r, nullptr);
  ChunkNode* gop = read_unit_chain(r, 128, stop_at_picture);
  ASSERT_NE(gop, nullptr);
  int nodes = 0;
  for (ChunkNode* n = gop; n; n = n->next) ++nodes;
  EXPECT_EQ(nodes, 3);
  EXPECT_EQ(chain_length(gop), 300);
  EXPECT_EQ(chain_bytes(gop), unit);
  EXPECT_EQ(sr_show_bits(r, 32), 0x100u);  // the reader stands on the next unit

  // The picture unit runs to the end of the file, its slice start code included.
  ChunkNode* pic = read_unit_chain(r, 8192, stop_at_picture);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(chain_bytes(pic), std::vector<uint8_t>(picture, picture + sizeof(picture)));
  chain_free(pic);
  chain_free(gop);
  sr_close(r);
}

TEST(ChunkChain, StartCodeFollowedByStartCodeEndsAfterFourBytes) {
  std::vector<uint8_t> file = {0, 0, 1, 0xB8, 0, 0, 1, 0xB8, 1, 2, 3, 4, 5, 6};
  std::string path = temp_dir() + "/two.m2v";
  write_file(path, file);
  StreamReader* r = sr_open(path.c_str());
  ASSERT_NE(r, nullptr);
  ChunkNode* a = read_unit_chain(r, 128, stop_at_picture);
  EXPECT_EQ(chain_bytes(a), (std::vector<uint8_t>{0, 0, 1, 0xB8}));
  ChunkNode* b = read_unit_chain(r, 128, stop_at_picture);
  EXPECT_EQ(chain_length(b), 10);
  chain_free(a);
  chain_free(b);
  sr_close(r);
}

// A picture start code followed by more data than any picture holds, with no start code after
// it: the unit stops at the cap instead of taking the whole file into memory.
TEST(ChunkChain, UnitWithoutAnEndIsCapped) {
  std::vector<uint8_t> file(kMaxUnitLength + (4 << 20), 0x55);
  file[0] = 0, file[1] = 0, file[2] = 1, file[3] = 0;
  std::string path = temp_dir() + "/endless.m2v";
  write_file(path, file);
  StreamReader* r = sr_open(path.c_str());
  ASSERT_NE(r, nullptr);
  ChunkNode* a = read_unit_chain(r, 1 << 20, stop_at_picture);
  ASSERT_NE(a, nullptr);
  EXPECT_GE(chain_length(a), kMaxUnitLength);
  EXPECT_LE(chain_length(a), kMaxUnitLength + (1 << 20));
  ChunkNode* b = read_unit_chain(r, 1 << 20, stop_at_picture);  // the rest, to the end
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(int64_t{chain_length(a)} + chain_length(b), static_cast<int64_t>(file.size()));
  chain_free(a);
  chain_free(b);
  sr_close(r);
}

TEST(ByteSpan, FindGetSetOverTheContinuation) {
  ByteSpan* span = span_of({7, 7, 0, 0});
  ByteSpan* cont = span_of({1, 0xB3, 9});
  const uint8_t code[] = {0, 0, 1};
  ByteSpan* pattern = span_copy_of(code, 3);
  EXPECT_EQ(span_find(span, cont, 0, pattern), 2);
  EXPECT_EQ(span_find(span, nullptr, 0, pattern), -1);
  EXPECT_EQ(span_find(span, cont, 3, pattern), -1);
  EXPECT_EQ(span_get_byte(span, cont, 5), 0xB3);
  EXPECT_EQ(span_get_byte(span, cont, 7), 0);
  EXPECT_EQ(span_get_byte(nullptr, cont, 0), 0);
  span_set_byte(span, cont, 4, 0xEE);
  EXPECT_EQ(cont->data[0], 0xEE);
  span_set_byte(span, cont, 99, 1);  // beyond both: nothing
  span_set_byte(span, nullptr, 1, 3);
  EXPECT_EQ(span->data[1], 3);

  // A match wholly inside the span, found by the fast scan and by the general one.
  ByteSpan* inside = span_of({5, 0, 0, 1, 0xB8, 0, 0, 1, 0});
  EXPECT_EQ(span_find(inside, nullptr, 0, pattern), 1);
  EXPECT_EQ(span_find(inside, nullptr, 2, pattern), 5);
  ByteSpan* gop = span_of({0, 0, 1, 0xB8});
  EXPECT_EQ(span_find(inside, nullptr, 0, gop), 1);
  EXPECT_EQ(span_find(inside, nullptr, 2, gop), -1);
  ByteSpan* empty = span_copy_of(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(span_find(empty, nullptr, 0, pattern), -1);
  for (ByteSpan* s : {span, cont, pattern, inside, gop, empty}) span_free(s);
}

}  // namespace

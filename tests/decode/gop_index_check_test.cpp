// The check of a stored index at lookup time: an entry is recounted the first time it is looked
// up, and lookups in stream order recount the next few unchecked entries over the same scan.
// Whatever the order of the lookups, the same entries of a damaged index are accepted and the
// same refused as when each is recounted alone, and the reader is left where it stood.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/index_test_util.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;
using namespace index_test;

namespace {

// A built index as one read from a file would be: every entry unchecked, with a spare record
// at the end for an entry to be pointed at.
GopIndexPtr stored_copy(const GopIndex& built) {
  GopIndexPtr copy(gop_index_alloc(built.entry_count, built.record_count + 1));
  if (!copy) return nullptr;
  copy->input_size = built.input_size;
  copy->total_frames = built.total_frames;
  for (int32_t r = 0; r < built.record_count; ++r) copy->records[r] = built.records[r];
  copy->records[built.record_count] = built.records[0];
  for (int32_t k = 0; k < built.entry_count; ++k) {
    copy->entries[k] = built.entries[k];
    copy->entries[k].sequence = copy->records + (built.entries[k].sequence - built.records);
  }
  copy->unchecked = new uint8_t[static_cast<size_t>(built.entry_count)];
  std::memset(copy->unchecked, 1, static_cast<size_t>(built.entry_count));
  return copy;
}

// Damage that an index file can carry and still be read: each keeps the first frames rising,
// the counts meeting the next entry and the total. False when it does not apply at entry k.
struct Damage {
  const char* what;
  std::function<bool(GopIndex&, int32_t)> apply;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"none", [](GopIndex&, int32_t) { return true; }},
      {"offset one later",
       [](GopIndex& x, int32_t k) {
         if (k + 1 < x.entry_count && x.entries[k].offset + 1 >= x.entries[k + 1].offset) return false;
         x.entries[k].offset += 1;
         return true;
       }},
      {"offset one earlier",
       [](GopIndex& x, int32_t k) {
         const int64_t earlier = x.entries[k].offset - 1;
         if (earlier < 0 || (k > 0 && earlier <= x.entries[k - 1].offset)) return false;
         x.entries[k].offset -= 1;
         return true;
       }},
      {"a frame of entry k counted in the next",
       [](GopIndex& x, int32_t k) {
         if (k + 1 >= x.entry_count || x.entries[k].frame_count < 2) return false;
         x.entries[k].frame_count -= 1;
         x.entries[k + 1].first_frame -= 1;
         x.entries[k + 1].frame_count += 1;
         return true;
       }},
      {"a frame of the next entry counted in entry k",
       [](GopIndex& x, int32_t k) {
         if (k + 1 >= x.entry_count || x.entries[k + 1].frame_count < 2) return false;
         x.entries[k].frame_count += 1;
         x.entries[k + 1].first_frame += 1;
         x.entries[k + 1].frame_count -= 1;
         return true;
       }},
      {"last count one more",
       [](GopIndex& x, int32_t k) {
         if (k != x.entry_count - 1) return false;
         x.entries[k].frame_count += 1;
         x.total_frames += 1;
         return true;
       }},
      {"last count one less",
       [](GopIndex& x, int32_t k) {
         if (k != x.entry_count - 1 || x.entries[k].frame_count < 2) return false;
         x.entries[k].frame_count -= 1;
         x.total_frames -= 1;
         return true;
       }},
      {"sequence record changed",
       [](GopIndex& x, int32_t k) {
         SequenceHeaderInfo& spare = x.records[x.record_count - 1];
         spare = *x.entries[k].sequence;
         spare.bit_rate += 1;
         x.entries[k].sequence = &spare;
         return true;
       }},
  };
  return table;
}

// The verdict on every entry, each looked up once in the given order (as the first frame of
// that entry), with the reader where it stood after every lookup.
std::vector<bool> verdicts(const GopIndex& built, const std::function<bool(GopIndex&, int32_t)>& damage,
                           int32_t k, IndexInput* in, const std::vector<int32_t>& order) {
  GopIndexPtr stored = stored_copy(built);
  EXPECT_TRUE(stored);
  if (!stored) return {};
  damage(*stored, k);
  std::vector<bool> agrees(static_cast<size_t>(built.entry_count), false);
  reader_seek(in->d(), 0, 0);
  for (int32_t j : order) {
    const int64_t at = reader_tell(in->d());
    agrees[static_cast<size_t>(j)] = gop_index_entry_agrees(stored.get(), stored->entries[j].first_frame,
                                                            in->d(), &in->progressive, in->first_tff);
    EXPECT_EQ(reader_tell(in->d()), at) << "entry " << j;
  }
  return agrees;
}

std::string listed(const std::vector<bool>& v) {
  std::string s;
  for (bool b : v) s += b ? '+' : '-';
  return s;
}

TEST(StoredIndexCheck, LookupsInStreamOrderAcceptAndRefuseAsEachEntryAlone) {
  // Small and open groups in elementary and program streams, field pictures, I pictures
  // without a group header of their own, sequence headers that change.
  for (const char* name : {"video_gop6.m2v", "ps_open.mpg", "video_open.m2v", "fields_tff.m2v",
                           "video_sparse_gop_headers.m2v", "qmx_sparse_seq.m2v"}) {
    SCOPED_TRACE(name);
    const std::string path = ts::fixture(name);
    auto in = open_index_input(path);
    ASSERT_TRUE(in->open);
    GopIndexPtr built(gop_index_build(in->d(), &in->progressive, in->first_tff));
    ASSERT_TRUE(built);
    const int32_t entries = built->entry_count;
    ASSERT_GE(entries, 4);
    const int32_t last = entries - 1;
    // Looked up backwards, no entry has its predecessor checked: each is recounted alone.
    std::vector<int32_t> alone_order, forward;
    for (int32_t j = last; j >= 0; --j) alone_order.push_back(j);
    for (int32_t j = 0; j <= last; ++j) forward.push_back(j);
    // From the middle on, then the first half: a run that starts where nothing is checked.
    std::vector<int32_t> from_middle;
    for (int32_t j = entries / 2; j <= last; ++j) from_middle.push_back(j);
    for (int32_t j = 0; j < entries / 2; ++j) from_middle.push_back(j);

    // The verdicts on the index as built. (Entry 1 of the stream with sparse group headers is
    // refused by its own recount even so: the open group before it is counted closed there.)
    const std::vector<bool> undamaged =
        verdicts(*built, [](GopIndex&, int32_t) { return true; }, 0, in.get(), alone_order);
    for (const Damage& damage : damages()) {
      for (int32_t k : {0, 1, entries / 2, last - 1, last}) {
        GopIndexPtr probe = stored_copy(*built);
        ASSERT_TRUE(probe);
        if (!damage.apply(*probe, k)) continue;
        SCOPED_TRACE(std::string(damage.what) + " at entry " + std::to_string(k));
        const std::vector<bool> alone = verdicts(*built, damage.apply, k, in.get(), alone_order);
        EXPECT_EQ(listed(verdicts(*built, damage.apply, k, in.get(), forward)), listed(alone));
        EXPECT_EQ(listed(verdicts(*built, damage.apply, k, in.get(), from_middle)), listed(alone));
        // The damage is found near where it lies, and only there.
        bool refused_near = false;
        for (int32_t j = 0; j <= last; ++j) {
          const bool near = j >= k - 2 && j <= k + 1;
          if (near) refused_near = refused_near || !alone[static_cast<size_t>(j)];
          if (!near || std::strcmp(damage.what, "none") == 0) {
            EXPECT_EQ(alone[static_cast<size_t>(j)], undamaged[static_cast<size_t>(j)])
                << "entry " << j << ": " << listed(alone) << " against " << listed(undamaged);
          }
        }
        if (std::strcmp(damage.what, "none") != 0) {
          EXPECT_TRUE(refused_near) << listed(alone);
        }
      }
    }
  }
}

}  // namespace

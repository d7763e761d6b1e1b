// Where a QuickTime or ISO media file keeps its samples: the top-level boxes
// of the file, and the sample tables of its movie atom (per track the chunk
// offsets of 'stco' or 'co64', the samples per chunk of 'stsc' and the
// sample sizes of 'stsz'), read through the file's bytes however its pieces
// lie on the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

// A byte range of the file: [start, end).
struct TByteRange {
    int64_t start = 0;
    int64_t end = 0;
};

// The file's top-level boxes as far as they follow one another.
struct TTopBoxes {
    // Just past the last box walked whole.
    int64_t end = 0;
    // The movie atom (its whole box); start < 0 when there is none.
    TByteRange movie{-1, -1};
    // The data of each media-data box ('mdat'), after its header.
    std::vector<TByteRange> mediaData;
};

// Walks the top-level boxes from the file's first byte while each one is
// whole in the file.
TTopBoxes walkTopBoxes(TFileBytes& bytes);

// Whether [offset, offset + size) lies in one media-data box.
bool inMediaData(const TTopBoxes& top, int64_t offset, int64_t size);

// One sample as the tables place it: its chunk's offset, its own offset and
// size, all in the file.
struct TMediaSample {
    int64_t chunk = 0;
    int64_t offset = 0;
    int64_t size = 0;
};

// Calls visit for every sample of every track of the movie atom at movie,
// track after track, in chunk order. False when a track's tables are
// missing, disagree with one another (the samples the chunks hold are not
// the samples whose sizes are listed) or hold more samples than a carved
// file is checked for; visit may have been called for some samples then.
bool visitSamples(TFileBytes& bytes, const TByteRange& movie,
                  const std::function<void(const TMediaSample&)>& visit);

}  // namespace kv

// Synthetic UTF texture files, and a bed whose filesystem folio serves
// them from a temporary game-data folder.
#pragma once

#include "support/kernel_bed.h"
#include "support/utf_maker.h"
#include "twod_fixture.h"

namespace twodtest {

using namespace tessel::utf_maker;

// The 2D bed with the real kernel bound (the filesystem folio serves raw
// files only to one) and a game-data folder.
class FileBed : public TwoDBed {
protected:
    GameFolders folders;
    BoundKernel kernel_{bed.ctx()};
};

}  // namespace twodtest

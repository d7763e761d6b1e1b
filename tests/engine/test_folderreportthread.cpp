// The folder report on its worker thread: the thread keeps its own copy of
// the selection, writes the same report as the operation called directly,
// and reports its end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "support_engine.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::TFakeItem;

namespace {

std::string text(TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Memory()),
                       static_cast<size_t>(stream.Size()));
}

TEST(FolderReportThread, WritesWhatTheDirectCallWrites) {
    kvtest::TPatternDisk disk(16);
    kvtest::TFakeVolume volume(&disk);
    TFakeItem folder("docs", &volume, true);
    folder.addChild(new TFakeItem("a.txt", &volume, false, 10, 5, 0));
    folder.addChild(new TFakeItem("b.bin", &volume, false, 2048, 7, 0));
    kvtest::TRecordingListener listener;
    TRecovery engine;
    engine.setListener(&listener);

    TMemoryStream direct;
    {
        TVolumeItemList items(1);
        items.Add(&folder);
        TTextReaderWriter writer(direct);
        engine.doCreateFolderReport(items, writer, "Title", "Footer", false);
    }

    TMemoryStream threaded;
    TTextReaderWriter writer(threaded);
    TRecoveryThread* thread = nullptr;
    {
        // The list goes before the thread ends: the thread has its own copy.
        TVolumeItemList items(1);
        items.Add(&folder);
        thread = engine.startCreateFolderReport(items, writer, "Title", "Footer", false);
    }
    ASSERT_NE(thread, nullptr);
    thread->WaitFor();
    EXPECT_TRUE(thread->isFinished());
    ASSERT_EQ(listener.finishedThreads.size(), 1u);
    EXPECT_EQ(listener.finishedThreads[0], thread);
    EXPECT_NE(text(direct).find("a.txt"), std::string::npos);
    EXPECT_EQ(text(threaded), text(direct));
}

}  // namespace

// The folder tree reads the engine's results only while no worker changes
// them: the dispatcher tells when a worker waits in a blocking call, and the
// tree's model shows its last answers otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/resulttree.h"

namespace kv::test_resultgate {
namespace {

TEST(ResultGate, DispatcherTellsWhileAWorkerWaitsInABlockingCall) {
    TQtMainThreadDispatcher dispatcher;
    EXPECT_FALSE(dispatcher.insideBlockingCall());
    bool seenInside = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        dispatcher.runBlocking([&] { seenInside = dispatcher.insideBlockingCall(); });
        // A call that raises still ends the blocking state.
        EXPECT_THROW(dispatcher.runBlocking([] { throw std::runtime_error("x"); }),
                     std::runtime_error);
        dispatcher.post([&] { done = true; });
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 10000) {
        QCoreApplication::processEvents();
    }
    worker.join();
    EXPECT_TRUE(seenInside);
    EXPECT_FALSE(dispatcher.insideBlockingCall());
    // Posted calls do not make the worker wait.
    bool insidePost = true;
    dispatcher.post([&] { insidePost = dispatcher.insideBlockingCall(); });
    EXPECT_FALSE(insidePost);
}

TEST(ResultGate, ModelShowsItsLastAnswersWhileTheOwnerCannotBeRead) {
    TResultTreeModel model;
    bool readable = true;
    int textCalls = 0;
    int refreshes = 0;
    std::string current = "Deleted (1)";
    model.OnGetText = [&](TResultTreeNode* node, std::string& text) {
        ++textCalls;
        text = current;
        model.setChildCount(node, 2);
    };
    model.OnCanRead = [&] { return readable; };
    model.OnRefreshNeeded = [&] { ++refreshes; };
    TResultTreeNode* top = model.addTopNode(nullptr);
    const QModelIndex index = model.indexOf(top);

    EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), "Deleted (1)");
    EXPECT_EQ(textCalls, 1);

    readable = false;
    current = "Deleted (2)";
    EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), "Deleted (1)");
    EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), "Deleted (1)");
    EXPECT_EQ(textCalls, 1);
    // A node not filled yet stays unfilled.
    TResultTreeNode* second = model.addTopNode(nullptr);
    EXPECT_EQ(model.rowCount(model.indexOf(second)), 0);
    EXPECT_FALSE(second->isInitialized());
    EXPECT_EQ(textCalls, 1);

    // No refresh while the data stays unreadable; one, however many
    // refusals, once it can be read.
    QTest::qWait(300);
    EXPECT_EQ(refreshes, 0);
    readable = true;
    QTest::qWait(300);
    EXPECT_EQ(refreshes, 1);

    EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), "Deleted (2)");
    EXPECT_EQ(model.rowCount(model.indexOf(second)), 2);
}

}  // namespace
}  // namespace kv::test_resultgate

// The step that gives a save's written pieces (savefolders.h) their names.
// A name may show a file only once its data is on the destination: a sync
// must cover the piece before its rename. One fdatasync per file costs a
// save of many small files most of its time (tens of thousands of flushes
// of the device's cache); the pieces of a save run therefore wait in a
// batch, as package managers handle the files they unpack. On a file system
// that keeps its changes in one journal in the order they were made (ext3
// and ext4 with a journal, XFS), each file of the batch is written out to
// the device, then named, and each folder that got names is synced once:
// that sync's journal commit flushes the device's cache and puts the
// files, their data and their names on the medium together, without
// waiting for what other programs wrote there. Elsewhere the batch is put
// on the destination with one sync of its file system, then each piece is
// renamed in the order it was written. Within a save run that sync, and
// the renames after it, run on a thread of its own while the save writes
// the next batch (the sync waits on the device, the writes on the
// processor). Two batches may be in their syncs at once: the later one's
// data is written out while the earlier one is named and its folders'
// journal commit is waited for, and the later one is named only once the
// earlier one's names are done, so the names come in the order the pieces
// were written. What each piece came to is told on the save's thread once
// its batch is done, in the order the batches were made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/savefilesystem.h"
#include "engine/savefolders.h"
#include "foundation/unicodestream.h"

namespace kv {

// What the naming step asks of the destination. Tests put a recording one
// in its place. A batch's syncs and renames may be asked on a sync's own
// thread: one batch's data syncs (startWriteOut, waitWrittenOut,
// syncFileSystem, syncFile) beside the names of the batch before (rename,
// link, syncFolder, syncFile), never two batches' names at once.
class TSaveDestinationOps {
public:
    virtual ~TSaveDestinationOps() = default;
    // Whether one sync of the file system that holds folder (syncfs) puts
    // every file written into it on its medium, so that the pieces there can
    // wait for a batch. Local disk file systems do; FUSE and network ones
    // may not, and their pieces are synced one by one.
    virtual bool syncsWhole(const TSaveFolder& folder);
    // What the file system that holds folder promises (savefilesystem.h).
    // Where it keeps its changes in one journal, in the order they were
    // made, a batch is made durable by writing out its own files and
    // syncing its folders, with no sync of the whole file system, which
    // would also wait for what every other program wrote there.
    virtual TSaveFileSystemTraits traits(const TSaveFolder& folder);
    // Starts writing the file's data out to the device, without waiting.
    virtual void startWriteOut(THandle handle);
    // Waits until the file's data is written out to the device (not yet
    // flushed from the device's cache: the journal's commit that a folder's
    // sync makes does that); false with errno in error. Where the system
    // cannot wait for that alone, the file is synced.
    virtual bool waitWrittenOut(THandle handle, int& error);
    // The whole file system that holds folder, synced; false with errno in
    // error.
    virtual bool syncFileSystem(const TSaveFolder& folder, int& error);
    // The file's data (fdatasync); false with errno in error.
    virtual bool syncFile(THandle handle, int& error);
    // The folder's entries put on the destination (fsync of the folder): a
    // name given by a rename shows after a power cut only once its folder
    // was synced. False with errno in error.
    virtual bool syncFolder(const TSaveFolder& folder, int& error);
    // PublishSavePartAt.
    virtual bool rename(const TSaveFolder& folder, const std::string& part, const std::string& name,
                        bool replace);
    // Makes the file that name's bytes are written into, open for writing,
    // with the rights given (less the umask): unnamed where the folder takes
    // it (CreateUnnamedSaveFileAt; part is then ""), else a piece
    // (CreateSavePartAt; part gets its name). -1 with errno.
    virtual THandle createPiece(const TSaveFolder& folder, const std::string& name,
                                std::string& part, uint32_t rights);
    // LinkSaveFileAt: the unnamed file open through handle gets name.
    virtual bool link(const TSaveFolder& folder, THandle handle, const std::string& name);
};

// The destination as it is, for a file saved outside a save run's
// publisher (a side file).
TSaveDestinationOps& PlainSaveDestination();

struct TWrittenPiece;

// What is told of a piece once its naming step ended. A batch holds
// thousands of pieces until it is named: the saver keeps in one small
// object per piece only what the telling needs.
class TPieceTeller {
public:
    virtual ~TPieceTeller() = default;
    // The piece has its name and its folder was synced: the name it got
    // (chosen, or the next numbered one free when another program took
    // chosen meanwhile), and why the name may not outlive a power cut (""
    // when the folder was synced).
    virtual void published(const TWrittenPiece& piece, const std::string& name,
                           const std::string& doubt) = 0;
    // The piece could not get a name and was removed: the system's error,
    // and whether the destination failed to put its data on the medium
    // (the sync or the close failed) rather than to name it.
    virtual void failed(const TWrittenPiece& piece, int error, bool dataLost) = 0;
};

// A piece written whole, handed over for its name. A batch holds
// thousands of them: what only some pieces have (a piece's own name, an
// item's name other than the one chosen) is kept apart, for them alone.
struct TWrittenPiece {
    TSaveFolderRef folder;
    // The name chosen for the piece.
    std::string chosen;
    // Told what the piece came to, once it has its name or was removed.
    std::unique_ptr<TPieceTeller> teller;
    // The bytes the save counted for it: they count to the batch's limit,
    // and are taken back from the save's count when it gets no name.
    int64_t bytes = 0;
    // Open (a piece locked, so that no save takes it for a leftover) until
    // it is published; closed by the naming step.
    THandle handle = kInvalidHandle;
    // It replaces the plain file under chosen (the user's answer).
    bool overwrite = false;

    // Its name in the folder; "" for a file made unnamed, which is linked
    // in through its handle.
    const std::string& part() const;
    void setPart(std::string part);
    // The item's name that numbered names are made from (chosen unless set
    // otherwise).
    const std::string& base() const;
    void setBase(std::string base);
    // Its size when it holds its whole file, with no doubt on its bytes:
    // its batch's record lists a named piece so (savefolders.h); -1
    // otherwise, and always for a file made unnamed, which needs no record.
    int64_t wholeSize() const;
    void setWholeSize(int64_t size);

private:
    struct TApart {
        std::string part;
        std::string base;
        int64_t wholeSize = -1;
    };
    TApart& apart();
    std::unique_ptr<TApart> apart_;
};

// Gives the piece part in folder (an unnamed file, open through handle, when
// part is "") a name: chosen, or when that was taken the next numbered one
// made from base that is free (name gets it); over the plain file under
// chosen when overwrite is set. False with errno. The folder is not synced:
// the caller syncs it (SyncNamesIn) before the file counts as saved.
bool PublishPiece(TSaveDestinationOps& ops, const TSaveFolder& folder, const std::string& part,
                  THandle handle, const std::string& base, const std::string& chosen,
                  bool overwrite, std::string& name);

// Syncs folder after names were given in it: "" when done, else why the
// names may not outlive a power cut (logged).
std::string SyncNamesIn(TSaveDestinationOps& ops, const TSaveFolder& folder);

// The same for the link just given in folder to the file open through
// handle, where links need the whole file system synced (no journal ties
// the entry to the file's link count): the file system, then the file (its
// sync flushes the device's cache, which some file systems' syncs leave).
std::string SyncLinkIn(TSaveDestinationOps& ops, const TSaveFolder& folder, THandle handle);

class TSavePublisher {
public:
    // When a batch is published at the latest: this many pieces, this many
    // bytes, or this long after its first piece came. Each batch costs two
    // flushes of the destination (its data, then its names), and a sync of
    // the file system also waits for what other programs wrote there: two
    // thousand small files share them, or a quarter of the descriptors this
    // process may open at most, each piece holding one (RaiseOpenFileLimit).
    // Each held piece keeps its memory until the batch is named: a piece
    // keeps its chosen name, its folder and one small teller (TPieceTeller),
    // the rest only where it has it: at two thousand a batch, a carving
    // save peaks no higher than it did at one thousand when each piece held
    // about 320 bytes; at four thousand it peaks about 1 MB higher.
    struct TLimits {
        size_t files = 2048;
        int64_t bytes = int64_t{64} << 20;
        std::chrono::milliseconds age{2000};
    };

    explicit TSavePublisher(std::shared_ptr<TSaveDestinationOps> ops = nullptr);
    // Pieces still waiting are published, without telling anyone.
    ~TSavePublisher();
    TSavePublisher(const TSavePublisher&) = delete;
    TSavePublisher& operator=(const TSavePublisher&) = delete;

    TSaveDestinationOps& ops() { return *ops_; }
    void setOps(std::shared_ptr<TSaveDestinationOps> ops);
    const TLimits& limits() const { return limits_; }
    void setLimits(const TLimits& limits);
    // While a batch is synced beside the save, the next one may grow past
    // its limits, up to this many batches' pieces in all (each holds a
    // descriptor: never more than half of what the process may open), so
    // that one slow sync does not stop the save.
    static constexpr size_t kBatchesHeld = 4;
    // Batches in their syncs at once: one written out beside the one named.
    static constexpr size_t kBatchesSynced = 2;

    // Between begin and end (a save run; they nest) pieces on a file system
    // synced whole wait for their batch; end publishes what waits. Outside,
    // each piece is synced and named as it comes.
    void beginBatch() { ++batchDepth_; }
    void endBatch();
    // Whether a piece written into folder now would wait for a batch.
    bool batches(const TSaveFolder& folder);

    // Takes the piece: it waits for its batch (which is published when it
    // is full), or is synced and named now.
    void add(TWrittenPiece piece);
    // Whether a piece waits for the name in folder (a name the save took
    // that does not show yet).
    bool waits(const TSaveFolder& folder, const std::string& name) const;
    // The pieces waiting for their names, the batch being synced included
    // (each holds a descriptor).
    size_t waiting() const;
    // Names the batch whose sync is done, and starts the sync of the batch
    // when it is due (full, or old). With wait, whatever is due is named
    // before the call returns (a caller with nothing else to do).
    void publishIfDue(bool wait = false);
    // Publishes every waiting piece now.
    void publish();

private:
    struct TSyncing;
    // The waiting names by a hash of folder and name, asked once for each
    // file saved: a hash found is checked against the pieces, so a batch
    // keeps no copy of its names. Open addressing in one array: a node per
    // name cost a batch more than its pieces' own hashes.
    class TNames {
    public:
        void insert(uint64_t hash);
        bool contains(uint64_t hash) const;
        void clear();

    private:
        std::vector<uint64_t> slots_;
        size_t count_ = 0;
    };
    static uint64_t nameHash(const TSaveFolder& folder, const std::string& name);
    // Whether one of pieces waits for name in folder.
    static bool holds(const std::vector<TWrittenPiece>& pieces, const TNames& names,
                      const TSaveFolder& folder, const std::string& name);

    // The batch's sync and renames start on a thread of its own, beside
    // the batch before when no more are in their syncs (else the first
    // one is waited for).
    void startSync();
    // Once the batches on the syncs' threads are done, tells each of their
    // pieces what it came to, in order: with wait, waits for all of them;
    // without, takes those done.
    void finishSyncing(bool wait, bool tell);
    // Waits for the first batch in its sync and tells its pieces' ends.
    void finishFirstSyncing(bool tell);
    // Whether the file system that holds folder is synced whole (asked once
    // per file system).
    bool syncedWhole(const TSaveFolder& folder);
    const TSaveFileSystemTraits& traitsOf(const TSaveFolder& folder);
    // Syncs and names the pieces, each group of one file system with one
    // sync where it can, and tells each piece's end.
    void publishPieces(std::vector<TWrittenPiece>& pieces, bool tell);
    // How the pieces are synced: their groups by file system, which group
    // is synced whole, which is written out on a file system that logs in
    // order, which of those has its folders' syncs checked by a file's, and
    // which has its names synced with the whole file system (its links are
    // on the medium only with their files' inodes).
    struct TSyncPlan {
        std::vector<std::vector<size_t>> groups;
        std::vector<bool> whole;
        std::vector<bool> ordered;
        std::vector<bool> checked;
        std::vector<bool> linksWhole;
    };
    TSyncPlan planSyncs(const std::vector<TWrittenPiece>& pieces);
    // What naming a piece came to: named (under chosen, or the name kept
    // in the batch's ends), or the error (and whether the destination lost
    // its data rather than failed to name it). A batch holds one for each
    // of its pieces: the rare names and doubts are kept apart (TEnds).
    struct TPieceEnd {
        int error = 0;
        // Why the name may not outlive a power cut (its folder's sync
        // failed): 0 for none, else 1 + its place in the batch's doubts.
        uint32_t doubt = 0;
        bool named = false;
        bool dataLost = false;
    };
    // The ends of a batch's pieces, in order, with the names other than the
    // chosen ones (another program took chosen meanwhile) and the doubts.
    class TEnds {
    public:
        void reserve(size_t pieces) { ends_.reserve(pieces); }
        size_t size() const { return ends_.size(); }
        TPieceEnd& operator[](size_t at) { return ends_[at]; }
        const TPieceEnd& operator[](size_t at) const { return ends_[at]; }
        // The piece's end, named under name when named.
        void add(const TWrittenPiece& piece, TPieceEnd end, const std::string& name);
        const std::string& name(const TWrittenPiece& piece, size_t at) const;
        void setDoubt(size_t at, const std::string& doubt);
        const std::string& doubt(size_t at) const;

    private:
        std::vector<TPieceEnd> ends_;
        std::vector<std::pair<size_t, std::string>> names_;
        std::vector<std::string> doubts_;
    };
    // The piece's end, and the name it got in name.
    static TPieceEnd settle(TSaveDestinationOps& ops, TWrittenPiece& piece, int syncError,
                            std::string& name);
    // Syncs the batch, then (once the batch before, when it is valid, has
    // its names) names each piece in order (or removes it), then syncs the
    // folders that got the names.
    static void settleBatch(TSaveDestinationOps& ops, std::vector<TWrittenPiece>& pieces,
                            const TSyncPlan& plan, TEnds& ends,
                            const std::shared_future<void>& before = {});
    // Syncs the names given in the groups that need no sync of each folder
    // named into: on a file system that logs in order, the folder named
    // into last; where links need the whole file system synced, that.
    // Each named piece of a group whose sync failed gets the doubt. The
    // devices so synced.
    static std::vector<dev_t> syncGroupNames(TSaveDestinationOps& ops,
                                             const std::vector<TWrittenPiece>& pieces,
                                             const TSyncPlan& plan, TEnds& ends);
    // Tells each piece what it came to.
    static void tellEnds(std::vector<TWrittenPiece>& pieces, const TEnds& ends, bool tell);

    std::shared_ptr<TSaveDestinationOps> ops_;
    TLimits limits_;
    // The most pieces held, waiting and being synced.
    size_t mostHeld_ = 0;
    int batchDepth_ = 0;
    std::vector<TWrittenPiece> waiting_;
    // The waiting names (nameHash).
    TNames names_;
    // The batches whose syncs run beside the save, in the order made.
    std::deque<std::unique_ptr<TSyncing>> syncing_;
    int64_t bytes_ = 0;
    std::chrono::steady_clock::time_point firstAt_{};
    // Whether each file system seen is synced whole, and its traits, by
    // device.
    std::map<dev_t, bool> syncsWhole_;
    std::map<dev_t, TSaveFileSystemTraits> traits_;
    bool publishing_ = false;
};

// A save run: its pieces wait for batches while it lasts, and are all
// published when it ends, however it ends.
class TSaveBatch {
public:
    explicit TSaveBatch(TSavePublisher& publisher) : publisher_(publisher) {
        publisher_.beginBatch();
    }
    ~TSaveBatch();
    TSaveBatch(const TSaveBatch&) = delete;
    TSaveBatch& operator=(const TSaveBatch&) = delete;

private:
    TSavePublisher& publisher_;
};

}  // namespace kv

// Preloaded into kvrecover by bench/carving_read_trace.sh: every pread of
// the medium is written to $KV_READ_TRACE as "offset size frame...", the
// frames being the return addresses inside the kvrecover executable (as
// offsets from its load address, minus one: the call itself), for
// addr2line. With $KV_READ_COUNT instead (bench/carving_compare_builds.py),
// only the bytes asked of the medium are summed, and written there at exit:
// the process's rchar also counts what it reads back from files it wrote
// on the destination.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static ssize_t (*real_pread)(int, void*, size_t, off_t);
static FILE* out;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Per descriptor: 0 not looked at, 1 the medium, 2 another file.
static char kinds[4096];
static unsigned long long counted;
static int (*real_close)(int);

static int isMedium(int fd) {
    if (fd < 0 || fd >= (int)sizeof kinds) {
        return 0;
    }
    if (kinds[fd] == 0) {
        char link[64];
        char path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = 0;
        const char* medium = getenv("KV_READ_TRACE_MEDIUM");
        kinds[fd] = medium != NULL && strcmp(path, medium) == 0 ? 1 : 2;
    }
    return kinds[fd] == 1;
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    if (real_pread == NULL) {
        real_pread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    }
    static int counting = -1;
    if (counting < 0) {
        counting = getenv("KV_READ_COUNT") != NULL;
    }
    if (isMedium(fd) && counting) {
        __atomic_add_fetch(&counted, count, __ATOMIC_RELAXED);
    } else if (isMedium(fd)) {
        void* frames[48];
        const int n = backtrace(frames, 48);
        pthread_mutex_lock(&lock);
        if (out == NULL) {
            out = fopen(getenv("KV_READ_TRACE"), "w");
        }
        if (out != NULL) {
            fprintf(out, "%lld %zu", (long long)offset, count);
            for (int i = 1; i < n; ++i) {
                Dl_info info;
                if (dladdr(frames[i], &info) != 0 && info.dli_fname != NULL &&
                    strstr(info.dli_fname, "kvrecover") != NULL) {
                    fprintf(out, " %lx",
                            (unsigned long)((char*)frames[i] - (char*)info.dli_fbase - 1));
                }
            }
            fputc('\n', out);
        }
        pthread_mutex_unlock(&lock);
    }
    return real_pread(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) __attribute__((alias("pread64")));

// A descriptor closed may be given to another file next.
int close(int fd) {
    if (real_close == NULL) {
        real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    }
    if (fd >= 0 && fd < (int)sizeof kinds) {
        kinds[fd] = 0;
    }
    return real_close(fd);
}

__attribute__((destructor)) static void writeCount(void) {
    const char* path = getenv("KV_READ_COUNT");
    FILE* file = path != NULL ? fopen(path, "w") : NULL;
    if (file != NULL) {
        fprintf(file, "%llu\n", counted);
        fclose(file);
    }
}

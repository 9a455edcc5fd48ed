/* Windows test host in C (mingw-w64): the object as a struct whose first word
 * points at a table of function pointers taking an explicit this, the DLL
 * loaded with LoadLibrary. No library headers.
 *
 * usage: c_host DLL INPUT OUTPUT RUN_SIZE
 * Feeds INPUT in runs of RUN_SIZE bytes, writes the output to OUTPUT, prints
 * "pictures=N" (the sum of Process's results) and releases the object. On
 * 32-bit x86 it checks after every call that the callee popped its
 * arguments. When the DLL is the allocation-counting test build, it also
 * checks that Release freed the object exactly once. At the end it starts and
 * joins a thread (thread attach and detach) and unloads the DLL. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#if defined(__i386__) && defined(QUORVEX_HOST_FASTCALL)
/* C compilers without __thiscall: __fastcall passes the first two arguments
 * in ECX and EDX and has the callee pop the rest, so with an unused second
 * argument it places this and the arguments as __thiscall does. */
#define SLOT_CALL __fastcall
#define SELF_PARAMS(self) QuorvexObject* self, void* unused_edx
#define SELF(p) (p), NULL
#elif defined(__i386__)
#define SLOT_CALL __attribute__((thiscall))
#define SELF_PARAMS(self) QuorvexObject* self
#define SELF(p) (p)
#else
#define SLOT_CALL
#define SELF_PARAMS(self) QuorvexObject* self
#define SELF(p) (p)
#endif

typedef struct QuorvexObject QuorvexObject;

typedef struct QuorvexSlots {
    void (SLOT_CALL* Reset)(SELF_PARAMS(self));
    void (SLOT_CALL* Reserved)(SELF_PARAMS(self), uint32_t value);
    int32_t (SLOT_CALL* Process)(SELF_PARAMS(self), const uint8_t* input, int32_t length);
    void (SLOT_CALL* TakeOutput)(SELF_PARAMS(self), uint8_t* destination, int32_t* produced);
    void (SLOT_CALL* Flush)(SELF_PARAMS(self));
    void (SLOT_CALL* Release)(SELF_PARAMS(self));
    void* (SLOT_CALL* DeletingDestructor)(SELF_PARAMS(self), unsigned flags);
} QuorvexSlots;

struct QuorvexObject {
    const QuorvexSlots* slots;
};

typedef QuorvexObject*(__cdecl* CreateQuorvexFn)(void);
typedef void(__cdecl* HeapCountsFn)(int32_t* allocations, int32_t* frees, void** last_freed);

enum { kTakeOutputBytes = 458752, kGuardBytes = 64, kGuardValue = 0xA5 };

static void fail(int status, const char* what) {
    fprintf(stderr, "c_host: %s\n", what);
    exit(status);
}

#if defined(__i386__)
static uintptr_t stack_pointer_before;
/* Reads ESP right before and right after one call through a slot. */
#define CALL_CHECKED(call)                                                              \
    do {                                                                                \
        uintptr_t sp_after_;                                                            \
        __asm__ volatile("movl %%esp, %0" : "=r"(stack_pointer_before)::"memory");      \
        call;                                                                           \
        __asm__ volatile("movl %%esp, %0" : "=r"(sp_after_)::"memory");                 \
        if (sp_after_ != stack_pointer_before) fail(6, "stack unbalanced after " #call); \
    } while (0)
#else
#define CALL_CHECKED(call) \
    do {                   \
        call;              \
    } while (0)
#endif

static DWORD WINAPI idle_thread(LPVOID unused) {
    (void)unused;
    return 0;
}

static uint8_t* read_file(const char* path, long* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) fail(3, "cannot open the input");
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t* bytes = malloc(*size > 0 ? (size_t)*size : 1);
    if (bytes == NULL || fread(bytes, 1, (size_t)*size, f) != (size_t)*size) fail(3, "cannot read the input");
    fclose(f);
    return bytes;
}

static void take(QuorvexObject* q, uint8_t* buffer, FILE* out) {
    int32_t produced = -1;
    CALL_CHECKED(q->slots->TakeOutput(SELF(q), buffer, &produced));
    if (produced < 0 || produced > kTakeOutputBytes) fail(4, "TakeOutput count out of range");
    for (int i = 0; i < kGuardBytes; ++i)
        if (buffer[kTakeOutputBytes + i] != kGuardValue) fail(8, "TakeOutput wrote past 458752 bytes");
    if (produced > 0 && fwrite(buffer, 1, (size_t)produced, out) != (size_t)produced) fail(3, "cannot write the output");
}

int main(int argc, char** argv) {
    if (argc != 5) fail(2, "usage: c_host DLL INPUT OUTPUT RUN_SIZE");
    long run_size = strtol(argv[4], NULL, 10);
    if (run_size <= 0) fail(2, "RUN_SIZE must be positive");

    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) fail(3, "cannot load the DLL");
    CreateQuorvexFn create = (CreateQuorvexFn)(void (*)(void))GetProcAddress(dll, "CreateQuorvex");
    HeapCountsFn heap_counts = (HeapCountsFn)(void (*)(void))GetProcAddress(dll, "QuorvexTestHeapCounts");
    if (create == NULL) fail(3, "the DLL has no CreateQuorvex");

    long size = 0;
    uint8_t* input = read_file(argv[2], &size);
    uint8_t* buffer = malloc(kTakeOutputBytes + kGuardBytes);
    if (buffer == NULL) fail(3, "out of memory");
    memset(buffer, kGuardValue, kTakeOutputBytes + kGuardBytes);
    FILE* out = fopen(argv[3], "wb");
    if (out == NULL) fail(3, "cannot create the output");

    QuorvexObject* q = create();
    if (q == NULL) fail(4, "CreateQuorvex returned null");
    long pictures = 0;
    CALL_CHECKED(q->slots->Reset(SELF(q)));
    CALL_CHECKED(q->slots->Reserved(SELF(q), 0xDEADBEEFu));
    for (long at = 0; at < size; at += run_size) {
        int32_t n = (int32_t)(size - at < run_size ? size - at : run_size);
        int32_t ended = 0;
        CALL_CHECKED(ended = q->slots->Process(SELF(q), input + at, n));
        pictures += ended;
        take(q, buffer, out);
    }
    CALL_CHECKED(q->slots->Flush(SELF(q)));
    take(q, buffer, out);

    int32_t allocations = 0, frees_before = 0, frees_after = 0;
    void* last_freed = NULL;
    if (heap_counts != NULL) heap_counts(&allocations, &frees_before, &last_freed);
    CALL_CHECKED(q->slots->Release(SELF(q)));
    if (heap_counts != NULL) {
        heap_counts(&allocations, &frees_after, &last_freed);
        if (frees_after != frees_before + 1 || last_freed != (void*)q) fail(7, "Release did not free the object once");
        printf("release freed the object\n");
    }

    /* The DLL's entry point sees a thread attach and detach, then the unload. */
    HANDLE thread = CreateThread(NULL, 0, idle_thread, NULL, 0, NULL);
    if (thread == NULL || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) fail(9, "thread did not run");
    CloseHandle(thread);
    if (!FreeLibrary(dll)) fail(9, "FreeLibrary failed");

    if (fclose(out) != 0) fail(3, "cannot write the output");
    free(buffer);
    free(input);
    printf("pictures=%ld\n", pictures);
    return 0;
}

/* Quorvex streaming interface: lowers the bit rate of an MPEG-2 (or MPEG-1)
 * video elementary stream without decoding it to pixels, through independent
 * instances that take input and give output in buffers of the caller's
 * choosing. Usable from C and C++; exported by libquorvex.so beside
 * CreateQuorvex (quorvex.h).
 *
 * A minimal loop:
 *
 *     quorvex_stream* s = quorvex_create();
 *     quorvex_in_buffer in = {data, size, 0};
 *     quorvex_out_buffer out = {buf, sizeof buf, 0};
 *     size_t left;
 *     do {
 *         out.pos = 0;
 *         left = quorvex_process(s, &out, &in, quorvex_end);   // or quorvex_continue per piece of input
 *         if (quorvex_is_error(left)) { puts(quorvex_error_name(left)); break; }
 *         fwrite(buf, 1, out.pos, file);
 *     } while (left > 0);
 *     quorvex_free(s);
 *
 * Instances share nothing: several may work at once, each from one thread at
 * a time. */
#ifndef QUORVEX_QUORVEX_STREAM_H
#define QUORVEX_QUORVEX_STREAM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* QuorvexDLL.dll exports CreateQuorvex alone. */
#define QUORVEX_STREAM_API
#else
#define QUORVEX_STREAM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvex_stream quorvex_stream;

/* Input: src[pos..size) is still to be read; quorvex_process advances pos. */
typedef struct quorvex_in_buffer {
    const void* src;
    size_t size;
    size_t pos;
} quorvex_in_buffer;

/* Output: dst[pos..size) is free; quorvex_process writes there and advances pos. */
typedef struct quorvex_out_buffer {
    void* dst;
    size_t size;
    size_t pos;
} quorvex_out_buffer;

typedef enum quorvex_directive {
    /* Consume the input, produce what is ready. */
    quorvex_continue = 0,
    /* The input so far ends a picture (a container packet ends there): the
     * pending chunk is completed as if a start code followed it, a slice
     * among them thinned like every other, and all output of that picture
     * becomes available. The next input should start with a start code. */
    quorvex_end_picture = 1,
    /* End of stream: the pending chunk goes out unchanged, exactly as the
     * seven-slot object's Flush writes it. Once this call has returned 0,
     * the next call starts a new stream (as after quorvex_reset). */
    quorvex_end = 2
} quorvex_directive;

/* A new instance, or NULL when its memory (about 700 KB, and 512 KB more at
 * the first slice) cannot be obtained. */
QUORVEX_STREAM_API quorvex_stream* quorvex_create(void);
/* Frees the instance and all its memory; NULL is accepted. */
QUORVEX_STREAM_API void quorvex_free(quorvex_stream* s);
/* Abandons the current stream and starts a new one; parameters are kept,
 * pending events are discarded.
 * Returns 0 or an error code. */
QUORVEX_STREAM_API size_t quorvex_reset(quorvex_stream* s);

/* Consumes what it can from in and writes what fits to out, advancing both
 * pos fields. Returns 0 when all input is consumed and all output delivered,
 * a positive number of bytes still waiting for room in out (call again with
 * more room, the same in and the same directive), or an error code (test it
 * with quorvex_is_error). After an error the instance gives the same error
 * until quorvex_reset.
 *
 * With quorvex_continue and quorvex_end, however the input is cut into
 * calls, the output equals the seven-slot object's for the same stream, byte
 * for byte, except that a chunk with the start code value 0xBE is kept:
 * that object drops one when a Process call's input ends inside it. */
QUORVEX_STREAM_API size_t quorvex_process(quorvex_stream* s, quorvex_out_buffer* out, quorvex_in_buffer* in,
                                          quorvex_directive d);

typedef enum quorvex_error {
    quorvex_error_none = 0,
    quorvex_error_generic = 1,
    quorvex_error_invalid_argument = 2,             /* a null pointer, pos past size, an unknown directive */
    quorvex_error_unsupported_chroma_format = 3,    /* a sequence extension for 4:2:2 or 4:4:4 */
    quorvex_error_unsupported_sequence_extension = 4, /* 4:2:0 but with size extensions or no marker bit */
    quorvex_error_memory = 5,                       /* output could not be kept for lack of memory */
    quorvex_error_parameter_unsupported = 6,
    quorvex_error_parameter_out_of_bound = 7,
    quorvex_error_max_code = 20
} quorvex_error;

/* Non-zero when code (a result of this interface) is an error. */
QUORVEX_STREAM_API unsigned quorvex_is_error(size_t code);
/* The error of code, quorvex_error_none when it is not one. */
QUORVEX_STREAM_API quorvex_error quorvex_get_error(size_t code);
/* A readable name of code, e.g. "unsupported chroma format"; "no error" when it is not one. */
QUORVEX_STREAM_API const char* quorvex_error_name(size_t code);

typedef enum quorvex_param {
    /* Threads that rewrite slices: 1 (the default) the calling thread
     * alone; N > 1 N worker threads, while the calling thread cuts the
     * input, decides on pictures and puts the output together; 0 a worker
     * per core. The output is the same byte for byte for every value. With
     * workers, quorvex_continue returns 0 once the input is consumed and
     * the output ready so far is delivered, while later output is still
     * being made; quorvex_end_picture and quorvex_end deliver everything,
     * in steps: their result may be positive while out still has room, to
     * let the caller take the events (call again as for a full out). Each worker adds under 1 MiB of memory. It
     * applies at once, also in the middle of a stream, and in the
     * rate-distortion mode (quorvex_p_ratio) too. */
    quorvex_p_threads = 1,
    /* The rate-distortion mode: the output's target size as a share of the
     * input's, in ten-thousandths (1..10000, e.g. 7000 for 70%), reached by
     * choosing each block's levels and steering that choice picture by
     * picture. 0 (the default): the fixed rules. It applies to a stream
     * that has had no input yet, else from the next stream on. */
    quorvex_p_ratio = 2
} quorvex_param;

/* Sets a parameter (each says when it applies). Returns 0 or an
 * error code for an unknown parameter or a value out of its bounds. */
QUORVEX_STREAM_API size_t quorvex_set(quorvex_stream* s, quorvex_param p, int64_t value);
/* Stores the bounds of a parameter's values (inclusive); returns 0 or an error code. */
QUORVEX_STREAM_API size_t quorvex_param_bounds(quorvex_param p, int64_t* lower, int64_t* upper);

typedef enum quorvex_event_kind {
    quorvex_event_picture = 1,            /* a picture (a frame or a single field) completed: kept or dropped */
    quorvex_event_second_field = 2,       /* the picture header of a field pair's second field */
    quorvex_event_rejected_extension = 3  /* a sequence extension that is not 4:2:0; an error follows */
} quorvex_event_kind;

typedef enum quorvex_drop_reason {
    quorvex_drop_none = 0,
    quorvex_drop_missing_reference = 1, /* a reference it needs is absent: open GOP, start mid-GOP, size change */
    quorvex_drop_reference_dropped = 2  /* a reference it needs was itself left out */
} quorvex_drop_reason;

typedef struct quorvex_event {
    quorvex_event_kind kind;
    int kept;                  /* picture: 1 kept, 0 dropped */
    int drop_reason;           /* picture: a quorvex_drop_reason */
    int coding_type;           /* picture, second field: 1 I, 2 P, 3 B, 4 D */
    int temporal_reference;    /* picture, second field */
    int picture_structure;     /* picture, second field: 1 top field, 2 bottom field, 3 frame */
    uint64_t input_bytes;      /* picture: from its picture start code through its last slice */
    uint64_t output_bytes;     /* picture: what went to the output of those bytes */
    int chroma_format;         /* rejected extension: 1 4:2:0, 2 4:2:2, 3 4:4:4 */
} quorvex_event;

/* Takes the oldest pending event: returns 1 and fills ev, or 0 when none is
 * pending. Up to 1024 events are kept; older ones are discarded when the
 * caller does not take them. */
QUORVEX_STREAM_API int quorvex_next_event(quorvex_stream* s, quorvex_event* ev);

/* An event with the quantisers of a picture. quorvex_event keeps its size,
 * as hosts allocate it; this struct begins with one and adds the figures
 * after it.
 *
 * A picture's quantisers are those of its macroblocks that carry blocks
 * (intra macroblocks, and those with a coded_block_pattern): the sum of
 * their quantiser_scale (2..112: the scale itself, not its 5-bit code; in
 * MPEG-1 twice its quantizer_scale, the same step as MPEG-2's linear scale
 * with that code) and their count, as read and as written. Only slices
 * that were rewritten count: one that goes out unchanged because it is
 * damaged or cut (such as the last slice of a stream ended by quorvex_end
 * without a sequence end code) counts for nothing, and a dropped picture
 * has counts of 0. The mean quantiser is sum / count; a count of 0 means
 * there is none. Sums and counts add up exactly over several pictures,
 * where means would not. The figures are the same for every thread count
 * and every cutting of the input. Under the fixed rules the quantisers
 * written are those read. */
typedef struct quorvex_event_ex {
    quorvex_event event;          /* as quorvex_next_event gives it */
    uint64_t quantiser_in_sum;    /* picture: quantiser_scale summed over the macroblocks read */
    uint64_t quantiser_out_sum;   /* picture: the same over those written */
    uint32_t quantiser_in_count;  /* picture: macroblocks with blocks read */
    uint32_t quantiser_out_count; /* picture: macroblocks with blocks written */
} quorvex_event_ex;

/* Takes the oldest pending event as quorvex_next_event does, and fills the
 * first `size` bytes of ev: pass sizeof *ev. A size below
 * sizeof(quorvex_event) takes nothing and returns 0; bytes past what this
 * version of the library knows are zeroed. Events are taken from one queue
 * by either function. */
QUORVEX_STREAM_API int quorvex_next_event_ex(quorvex_stream* s, quorvex_event_ex* ev, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_QUORVEX_STREAM_H */

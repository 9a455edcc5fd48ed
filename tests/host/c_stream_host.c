/* A C program on the streaming interface, linked against libquorvex.so:
 * c_stream_host INPUT OUTPUT writes INPUT's smaller form to OUTPUT, reading
 * 4096 bytes at a time into a 1000-byte output buffer, and prints the
 * number of picture events and the mean quantiser_scale read and written
 * over all pictures ("none" without macroblocks). Exit status 1 on any
 * failure. */
#include <stdint.h>
#include <stdio.h>

#include <quorvex/quorvex_stream.h>

struct totals {
    int pictures;
    uint64_t in_sum, out_sum, in_count, out_count;
};

static void drain_events(quorvex_stream* s, struct totals* t) {
    quorvex_event_ex ev;
    while (quorvex_next_event_ex(s, &ev, sizeof ev)) {
        if (ev.event.kind != quorvex_event_picture) continue;
        ++t->pictures;
        t->in_sum += ev.quantiser_in_sum;
        t->out_sum += ev.quantiser_out_sum;
        t->in_count += ev.quantiser_in_count;
        t->out_count += ev.quantiser_out_count;
    }
}

static void print_mean(const char* what, uint64_t sum, uint64_t count) {
    if (count == 0) {
        printf(", quantiser %s none", what);
    } else {
        printf(", quantiser %s %.2f", what, (double)sum / (double)count);
    }
}

int main(int argc, char** argv) {
    static unsigned char in_buf[4096];
    static unsigned char out_buf[1000];
    if (argc != 3) return 2;
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    quorvex_stream* s = quorvex_create();
    if (in == NULL || out == NULL || s == NULL) return 1;
    struct totals t = {0, 0, 0, 0, 0};
    int done = 0;
    while (!done) {
        const size_t n = fread(in_buf, 1, sizeof in_buf, in);
        const quorvex_directive d = n < sizeof in_buf ? quorvex_end : quorvex_continue;
        quorvex_in_buffer input = {in_buf, n, 0};
        size_t left;
        do {
            quorvex_out_buffer output = {out_buf, sizeof out_buf, 0};
            left = quorvex_process(s, &output, &input, d);
            if (quorvex_is_error(left)) {
                fprintf(stderr, "c_stream_host: %s\n", quorvex_error_name(left));
                return 1;
            }
            fwrite(out_buf, 1, output.pos, out);
            drain_events(s, &t);
        } while (left > 0);
        done = d == quorvex_end;
    }
    quorvex_free(s);
    fclose(in);
    printf("%d pictures", t.pictures);
    print_mean("in", t.in_sum, t.in_count);
    print_mean("out", t.out_sum, t.out_count);
    printf("\n");
    return fclose(out) == 0 ? 0 : 1;
}

/* A C program on the streaming interface, linked against libquorvex.so:
 * c_stream_host INPUT OUTPUT writes INPUT's smaller form to OUTPUT, reading
 * 4096 bytes at a time into a 1000-byte output buffer, and prints the
 * number of picture events. Exit status 1 on any failure. */
#include <stdio.h>

#include <quorvex/quorvex_stream.h>

static int drain_events(quorvex_stream* s) {
    quorvex_event ev;
    int pictures = 0;
    while (quorvex_next_event(s, &ev)) pictures += ev.kind == quorvex_event_picture;
    return pictures;
}

int main(int argc, char** argv) {
    static unsigned char in_buf[4096];
    static unsigned char out_buf[1000];
    if (argc != 3) return 2;
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    quorvex_stream* s = quorvex_create();
    if (in == NULL || out == NULL || s == NULL) return 1;
    int pictures = 0;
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
            pictures += drain_events(s);
        } while (left > 0);
        done = d == quorvex_end;
    }
    quorvex_free(s);
    fclose(in);
    printf("%d pictures\n", pictures);
    return fclose(out) == 0 ? 0 : 1;
}

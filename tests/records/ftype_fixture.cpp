// Site program stand-in: exits 0 (binary) when the file holds a NUL byte,
// 1 (text) otherwise, 2 when it cannot be read. With RLC_FTYPE_LOG set it
// appends its argument count and arguments, one line per run, to that file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (const char *log = getenv("RLC_FTYPE_LOG")) {
        if (FILE *f = fopen(log, "a")) {
            fprintf(f, "%d", argc - 1);
            for (int i = 1; i < argc; i++) fprintf(f, "|%s", argv[i]);
            fputc('\n', f);
            fclose(f);
        }
    }
    if (argc != 2) return 2;
    FILE *f = fopen(argv[1], "rb");
    if (!f) return 2;
    int c, binary = 0;
    while ((c = fgetc(f)) != EOF)
        if (c == 0) binary = 1;
    fclose(f);
    puts(binary ? "binary" : "text");
    return binary ? 0 : 1;
}

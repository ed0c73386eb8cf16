// Configuration reload: a file rewritten in place is read afresh, however
// much of the old contents the stream still holds in its buffer (a reader
// that stopped at a bad line leaves the rest of the file buffered).
#include "vys_codes.h"
#include "vys_reload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void Write(const std::string &Path, const std::string &Text)
{
    FILE *f = fopen(Path.c_str(), "w");   // truncates: the same file, rewritten in place
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(Text.data(), 1, Text.size(), f), Text.size());
    ASSERT_EQ(fclose(f), 0);
}

std::string FirstLine(FILE *Fp)
{
    std::string s;
    int c;
    while ((c = getc(Fp)) != EOF && c != '\n') s += static_cast<char>(c);
    return s;
}

TEST(Reload, RewriteInPlaceIsReadAfresh)
{
    char dir[] = "/tmp/reload-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/CONFIG";
    vys_reload r = VYS_RELOAD_INIT(path.c_str());

    struct step {
        const char *Text;
        const char *First;
    } steps[] = {
        {"first:\nline one\n", "first:"},
        {"other:\nline two\n", "other:"},   // same size
        {"short\n", "short"},
        {"a much longer text:\nthan before\n", "a much longer text:"},
    };
    for (const step &s : steps) {
        Write(path, s.Text);
        FILE *fp = nullptr;
        vys_file_id id{};
        ASSERT_EQ(VysReloadOpen(&r, &fp, &id), VYS_OK);
        EXPECT_EQ(FirstLine(fp), s.First);
        EXPECT_EQ(id.Size, static_cast<off_t>(strlen(s.Text)));
    }
    VysReloadClose(&r);
    unlink(path.c_str());
    rmdir(dir);
}

}   // namespace

// ftcli: message texts, input lines, words and their look-up.
#include "ftcli.h"

#include "vys_errors.h"
#include "vys_trace.h"

#include <cctype>
#include <cstring>
#include <string>

// Reads input lines, splits them into words, matches words against message texts, and prints
// notices. FtAsk chains prompt, FtReadLine and FtSplit, while main calls the reader and splitter
// itself. A word list ends at its first empty word, which FtSplit leaves behind and FtCount relies
// on. FtcliEcho, set by main when standard input is no terminal, makes FtReadLine print each line
// it accepts.
int FtcliEcho = 0;

const char *FtMsg(int N)
{
    static char texts[8][FT_MSG_LEN];
    static unsigned next = 0;
    // Eight buffers are used in turn, so a returned text lasts for seven more calls and the eighth
    // overwrites it.
    char *t = texts[next++ % 8];
    (void)VysMessage(N, t);   // on failure the text says why
    return t;
}

const char *FtMsgUpper(int N)
{
    char *t = const_cast<char *>(FtMsg(N));
    for (char *p = t; *p; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return t;
}

void FtCopy(char (&To)[FT_WORD_LEN], const char *From)
{
    size_t n = strnlen(From, FT_WORD_LEN - 1);
    memcpy(To, From, n);
    To[n] = '\0';
}

void FtSplit(const char *Line, ftcli_words *W, int First)
{
    // Words before First stay, so FtAsk can add an answer to words already given.
    for (int i = First; i < FT_WORDS; i++) W->w[i][0] = '\0';
    const char *p = Line;
    for (int i = First; i < FT_WORDS; i++) {
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        if (!*p) break;
        size_t n = 0;
        while (p[n] && !isspace(static_cast<unsigned char>(p[n]))) n++;
        size_t k = n < FT_WORD_LEN - 1 ? n : FT_WORD_LEN - 1;
        memcpy(W->w[i], p, k);
        W->w[i][k] = '\0';
        // Skips all n characters even when the word was cut, so its tail does not become the next
        // word.
        p += n;
    }
}

int FtCount(const ftcli_words *W, int First)
{
    int n = 0;
    for (int i = First; i < FT_WORDS && W->w[i][0]; i++) n++;
    return n;
}

int FtLookup(const char *Word, int First, int Last)
{
    char low[FT_WORD_LEN];
    FtCopy(low, Word);
    for (char *p = low; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    size_t n = strlen(low);
    int found = -1;
    for (int m = First; m <= Last; m++) {
        if (strncmp(low, FtMsg(m), n) != 0) continue;
        // A prefix is enough, but a second match makes it ambiguous and gives -1.
        if (found >= 0) return -1;
        found = m;
    }
    return found < 0 ? -1 : found - First;
}

int IdentifySubCom(const char *Word)
{
    return FtLookup(Word, FtcliComs[0].Message, FtcliComs[FT_ROWS - 1].Message);
}

const char *FtShown(const char *Word, char (&Out)[FT_WORD_LEN])
{
    if (!*Word) {
        FtCopy(Out, FtcliEmptyWord);
        return Out;
    }
    return VysSecretCut(Word, Out, sizeof Out);
}

const char *FtUnquote(const char *Word) { return strcmp(Word, FtcliEmptyWord) == 0 ? "" : Word; }

void FtEchoLine(const char *Line, ftcli_line_kind Kind)
{
    ftcli_words w;
    FtSplit(Line, &w, 0);
    int user = -1;   // index of the user word; the account follows it
    // A connect line starts with the system, so the user is word 1; a command line has the command
    // name before it, so 2.
    if (Kind == FT_LINE_CONNECT) user = 1;
    else if (Kind == FT_LINE_COMMAND && w.w[0][0] && IdentifySubCom(w.w[0]) == FT_ROW_CONNECT) user = 2;
    if (user < 0 || (!strchr(w.w[user], ',') && !strchr(w.w[user + 1], ','))) {
        printf("%s\n", Line);
        return;
    }
    std::string out;
    for (int i = 0; i < FT_WORDS && w.w[i][0]; i++) {
        char cut[FT_WORD_LEN];
        if (!out.empty()) out += ' ';
        out += i == user || i == user + 1 ? VysSecretCut(w.w[i], cut, sizeof cut) : w.w[i];
    }
    printf("%s\n", out.c_str());
    explicit_bzero(&w, sizeof w);
}

int FtReadLine(char (&Line)[FT_LINE_LEN], ftcli_line_kind Kind)
{
    size_t n = 0;
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        if (n < FT_LINE_LEN - 1) Line[n++] = static_cast<char>(c);
    Line[n] = '\0';
    if (c == EOF) {
        explicit_bzero(Line, sizeof Line);
        return -1;
    }
    if (FtcliEcho) FtEchoLine(Line, Kind);
    return 0;
}

int FtAsk(const char *Prompt, ftcli_words *W, int First, ftcli_line_kind Kind)
{
    printf("%s", Prompt);
    fflush(stdout);
    char line[FT_LINE_LEN];
    if (FtReadLine(line, Kind) != 0) return -1;
    FtSplit(line, W, First);
    // The line may hold a password.
    explicit_bzero(line, sizeof line);
    return 0;
}

void FtNotice(int N) { printf("[%s]\n", FtMsg(N)); }

int FtIsDict(const char *Word) { return strcmp(Word, FtcliDictWord) == 0; }

int FtArgsOk(const ftcli_words *W, int Most, const ftcli_settings *S)
{
    // Counting starts at 1 because word 0 is the command.
    if (FtCount(W, 1) > Most) {
        FtNotice(MSG_ARGS);
        return 0;
    }
    if (!S->connected) {
        FtNotice(MSG_NOT_CONNECTED);
        return 0;
    }
    return 1;
}

/*
 * Rewrites a kernel's CUDA source into C++ for the CPU by editing its token stream, without
 * building a syntax tree. The source is tokenized, the parameter lists of function definitions are
 * located, and one walk over the significant tokens then copies them out, replacing plain pointer
 * types, pointer casts, __shared__ declarations and #include lines on the way. A stack of open
 * braces tells function bodies from struct bodies and file scope, which decides the rewrites that
 * apply. A launch wrapper calling the entrypoint is appended last. The refusals of names and calls
 * are run a second time over the preprocessed unit, where macros have been expanded. A refusal
 * throws std::invalid_argument with the kernel and the line.
 */
#include "DeepLearning/Implementation/CudaKernels/CudaKernelTranslator.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace KavoImplementation {

namespace {

// Punctuation is one character per token except <<< and >>>, so && appears to the code below as
// two & tokens and ** as two * tokens.
struct Token {
    enum class Kind { SPACE, COMMENT, DIRECTIVE, IDENTIFIER, NUMBER, STRING, CHARACTER, PUNCT };
    Kind kind;
    std::string text;
    int line;  // where the token starts
    // Directives count as significant, so one standing between two code tokens is also what sig
    // returns between them.
    bool significant() const { return kind != Kind::SPACE && kind != Kind::COMMENT; }
};

class Refusal {
   public:
    explicit Refusal(std::string kernel) : _kernel(std::move(kernel)) {}
    [[noreturn]] void operator()(int line, const std::string &what) const {
        throw std::invalid_argument("CudaKernelExpression '" + _kernel + "': line " + std::to_string(line) + ": " + what);
    }

   private:
    std::string _kernel;
};

// The cast matters: the cctype functions are undefined for negative values, which non-ASCII bytes
// have where char is signed.
bool identifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits the text left to right, each token taking at least one character, so the loop ends. Lines
// count from 1. Unclosed comments and literals are refused here, so later steps never meet half a
// token.
std::vector<Token> tokenize(const std::string &text, const Refusal &refuse) {
    std::vector<Token> tokens;
    size_t i = 0;
    int line = 1;
    bool lineStart = true;  // only whitespace since the last newline
    auto countLines = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k)
            line += text[k] == '\n';
    };
    while (i < text.size()) {
        const size_t start = i;
        const int startLine = line;
        const char c = text[i];
        Token::Kind kind;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            kind = Token::Kind::SPACE;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            kind = Token::Kind::COMMENT;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            if (end == std::string::npos)
                refuse(startLine, "a /* comment is not closed.");
            i = end + 2;
            kind = Token::Kind::COMMENT;
        } else if (c == '#' && lineStart) {
            // The directive runs up to its newline, which is left for the next whitespace token. A
            // backslash before a newline continues it, so a macro written over several lines is
            // one token.
            while (i < text.size() && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
                ++i;
            }
            kind = Token::Kind::DIRECTIVE;
        } else if (identifierStart(c)) {
            while (i < text.size() && identifierPart(text[i]))
                ++i;
            std::string word = text.substr(start, i - start);
            bool rawPrefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
            bool stringPrefix = word == "u8" || word == "u" || word == "U" || word == "L";
            if (rawPrefix && i < text.size() && text[i] == '"') {
                size_t open = text.find('(', i);
                if (open == std::string::npos)
                    refuse(startLine, "a raw string literal is malformed.");
                // The end of a raw string depends on its delimiter: R"x(a)b)x" searches for )x"
                // and so passes over the inner parenthesis.
                std::string delimiter = ")" + text.substr(i + 1, open - i - 1) + "\"";
                size_t end = text.find(delimiter, open);
                if (end == std::string::npos)
                    refuse(startLine, "a raw string literal is not closed.");
                i = end + delimiter.size();
                kind = Token::Kind::STRING;
            } else if (stringPrefix && i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                continue;  // the quote is lexed next, with the prefix as an identifier before it
            } else {
                kind = Token::Kind::IDENTIFIER;
            }
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            ++i;
            while (i < text.size()) {
                char d = text[i];
                // A sign belongs to the number only after an exponent letter: 1e-5 is one token,
                // 1-5 is three.
                if ((d == '+' || d == '-') && (text[i - 1] == 'e' || text[i - 1] == 'E' || text[i - 1] == 'p' || text[i - 1] == 'P'))
                    ++i;
                else if (identifierPart(d) || d == '.' || d == '\'')
                    ++i;
                else
                    break;
            }
            kind = Token::Kind::NUMBER;
        } else if (c == '"' || c == '\'') {
            ++i;
            while (i < text.size() && text[i] != c) {
                // Steps over the escaped character so that an escaped quote does not end the
                // literal. If that character is a newline the next test refuses it, so a literal
                // continued over lines is not accepted.
                if (text[i] == '\\')
                    ++i;
                if (i < text.size() && text[i] == '\n')
                    refuse(startLine, "a string or character literal is not closed.");
                ++i;
            }
            if (i >= text.size())
                refuse(startLine, "a string or character literal is not closed.");
            ++i;
            kind = c == '"' ? Token::Kind::STRING : Token::Kind::CHARACTER;
        } else if (text.compare(i, 3, "<<<") == 0 || text.compare(i, 3, ">>>") == 0) {
            // Kept whole so that a launch can be recognised by one token; a plain >> stays two
            // tokens, which lets the depth counts below close nested templates such as A<B<int>>.
            i += 3;
            kind = Token::Kind::PUNCT;
        } else {
            ++i;
            kind = Token::Kind::PUNCT;
        }
        // Runs once for each token after it is consumed; skipping it for one kind would shift the
        // line of every later token.
        countLines(start, i);
        Token token{kind, text.substr(start, i - start), startLine};
        // A directive starts a line: after a newline, spaces and comments keep the line's start.
        if (kind == Token::Kind::SPACE)
            lineStart = lineStart || token.text.find('\n') != std::string::npos;
        else if (kind != Token::Kind::COMMENT)
            lineStart = false;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Headers the prelude stands in for: their #include lines are dropped.
const std::set<std::string> kReplacedHeaders = {
    "cuda.h", "cuda_runtime.h", "cuda_runtime_api.h", "device_launch_parameters.h", "cuda_fp16.h", "cuda_bf16.h",
    "math_constants.h", "device_functions.h", "vector_types.h", "assert.h", "cassert"};
// Standard headers a kernel may include (kept).
const std::set<std::string> kStandardHeaders = {
    "algorithm", "array", "cfloat", "climits", "cmath", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "functional",
    "limits", "numeric", "tuple", "type_traits", "utility", "math.h", "stdint.h", "stddef.h", "stdio.h", "stdlib.h",
    "string.h", "float.h", "limits.h"};

// Names refused wherever they appear, with the reason.
const std::vector<std::pair<std::string, std::string>> kRefusedNames = {
    {"asm", "inline assembly is not supported"},
    {"__asm__", "inline assembly is not supported"},
    {"__asm", "inline assembly is not supported"},
    {"__builtin_ia32_ldmxcsr", "changing the floating-point control register is not supported"},
    {"_mm_setcsr", "changing the floating-point control register is not supported"},
    {"cooperative_groups", "cooperative groups are not supported"},
    {"__managed__", "managed memory is not supported"},
    {"cudaTextureObject_t", "textures are not supported"},
    {"cudaSurfaceObject_t", "surfaces are not supported"},
    {"texture", "textures are not supported"},
    {"surface", "surfaces are not supported"},
};

// Functions refused when called.
bool refusedCall(const std::string &name, std::string &reason) {
    static const std::set<std::string> warp = {
        "__shfl_sync", "__shfl_up_sync", "__shfl_down_sync", "__shfl_xor_sync", "__shfl", "__shfl_up", "__shfl_down",
        "__shfl_xor", "__ballot_sync", "__ballot", "__any_sync", "__all_sync", "__uni_sync", "__any", "__all",
        "__activemask", "__syncwarp", "__match_any_sync", "__match_all_sync", "__reduce_add_sync", "__reduce_min_sync",
        "__reduce_max_sync", "__reduce_and_sync", "__reduce_or_sync", "__reduce_xor_sync"};
    // Callers ask only about a name directly followed by '(', so a variable that merely shares one
    // of these names is accepted.
    if (warp.count(name)) {
        reason = "the warp-level primitive " + name + " is not supported (CUDA threads run one after another on the CPU)";
        return true;
    }
    if (name == "__syncthreads_count" || name == "__syncthreads_and" || name == "__syncthreads_or") {
        reason = name + " is not supported; use __syncthreads with a __shared__ reduction";
        return true;
    }
    if (name == "clock" || name == "clock64" || name == "__globaltimer" || name == "__nanosleep") {
        reason = name + " is not supported";
        return true;
    }
    // rfind with position 0 is a prefix test, so tex2DLod is caught along with tex2D.
    if (name.rfind("tex1D", 0) == 0 || name.rfind("tex2D", 0) == 0 || name.rfind("tex3D", 0) == 0 ||
        name.rfind("surf1D", 0) == 0 || name.rfind("surf2D", 0) == 0 || name.rfind("surf3D", 0) == 0 || name == "texCubemap") {
        reason = "textures and surfaces are not supported";
        return true;
    }
    return false;
}

std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    // Blank text returns early; after this the search for the last character always finds one.
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// The kernel's name labels compiler diagnostics; only plain characters reach the directive.
std::string sourceLabel(const std::string &kernel) {
    // The label goes inside a quoted #line directive, so a quote or newline in the name must not
    // reach it: soft max"1 becomes soft_max_1.cu. The check of the preprocessed unit rebuilds the
    // same label to find the kernel's code, so both sides must use this function.
    std::string label;
    for (char c : kernel)
        label += identifierPart(c) || c == '-' || c == '.' ? c : '_';
    return label + ".cu";
}

// Translates one source once; the barrier flag and the shared-variable counter build up during
// run. Two kinds of index are in play: positions in _tokens, which include whitespace and
// comments, and positions in _significant, which skip them. Parameters such as s, k, open and
// close are of the second kind and go through sig.
class Translator {
   public:
    Translator(const std::string &kernel, const std::string &source) : _kernel(kernel), _refuse(kernel) {
        // Done in the body because it needs _refuse, and may already throw for a literal or
        // comment left open.
        _tokens = tokenize(source, _refuse);
        for (size_t i = 0; i < _tokens.size(); ++i)
            if (_tokens[i].significant())
                _significant.push_back(i);
    }

    // Each rewriting step returns the replacement text and the index of the last token it covers.
    // Setting s to that index makes the loop go on right behind it, and the whitespace before the
    // next token is still copied. An empty string means that the step does not apply and the token
    // is treated normally.
    CudaKernelTranslation run(const std::string &entrypoint, size_t numArguments) {
        // Makes compiler messages count from the kernel's first line, and leaves the marker from
        // which the preprocessed unit is checked.
        std::string out = "#line 1 \"" + sourceLabel(_kernel) + "\"\n";
        // Computed ahead because a '(' can be told to open a definition's parameters only once the
        // '{' behind its ')' has been seen.
        const std::map<size_t, size_t> parameterLists = functionParameterLists();
        // Where each brace opened: true for function bodies (and anything inside one).
        std::vector<bool> braces;
        std::vector<bool> structBodies;  // for each open brace: the body of a struct or class
        for (size_t s = 0; s < _significant.size(); ++s) {
            const size_t index = _significant[s];
            // Whitespace and comments before this token.
            for (size_t k = s == 0 ? 0 : _significant[s - 1] + 1; k < index; ++k)
                out += _tokens[k].text;
            const Token &token = _tokens[index];
            // Taken before this token changes the stack, so a '{' sees the state around it.
            const bool inFunction = !braces.empty() && braces.back();
            // The list is emitted in one piece and its tokens skip the checks below, hence the
            // separate loop over the refused names.
            if (auto list = parameterLists.find(s); list != parameterLists.end()) {
                for (size_t k = s; k <= list->second; ++k)
                    refuseName(sig(k));
                out += parameterList(s, list->second);
                s = list->second;
                continue;
            }
            switch (token.kind) {
                case Token::Kind::DIRECTIVE: out += directive(token); continue;
                case Token::Kind::PUNCT:
                    if (token.text == "<<<" || token.text == ">>>")
                        _refuse(token.line, "kernel launches from device code (dynamic parallelism) are not supported.");
                    if (token.text == "(" && inFunction) {
                        size_t close = 0;
                        if (std::string cast = pointerCast(s, close); !cast.empty()) {
                            // The tokens replaced by the cast are not visited again, so their
                            // names are checked here.
                            for (size_t k = s; k < close; ++k)
                                refuseName(sig(k));
                            out += cast;
                            s = close;
                            continue;
                        }
                    }
                    if (token.text == "{") {
                        // The token before the brace decides: the one in void f() { opens a
                        // function body, those in namespace a { and struct S { do not. Inside a
                        // function each nested brace counts as function code, whatever precedes
                        // it.
                        std::string before = s > 0 ? _tokens[_significant[s - 1]].text : "";
                        bool body = inFunction || before == ")" || before == "const" || before == "noexcept" ||
                                    before == "override" || before == "mutable" || before == "final";
                        braces.push_back(body);
                        // Struct bodies are recorded only outside functions; inside one,
                        // inFunction already enables the rewriting of pointer declarations.
                        structBodies.push_back(!body && isStructBody(s));
                    } else if (token.text == "}") {
                        // A surplus '}' is copied through without popping an empty stack, which
                        // would be undefined.
                        if (!braces.empty())
                            braces.pop_back();
                        if (!structBodies.empty())
                            structBodies.pop_back();
                    }
                    out += token.text;
                    continue;
                case Token::Kind::IDENTIFIER: break;
                default: out += token.text; continue;
            }
            const std::string &word = token.text;
            refuseName(token);
            std::string reason;
            if (s + 1 < _significant.size() && _tokens[_significant[s + 1]].text == "(" && refusedCall(word, reason))
                _refuse(token.line, reason + ".");
            // The name sets the flag wherever it stands as a token of the code, even in a helper
            // that is not called. The flag is returned with the translated text.
            if (word == "__syncthreads")
                _usesBarriers = true;
            if (inFunction && (word == "reinterpret_cast" || word == "const_cast")) {
                size_t close = 0;
                if (std::string cast = namedPointerCast(s, close); !cast.empty()) {
                    for (size_t k = s; k < close; ++k)
                        refuseName(sig(k));
                    out += cast;
                    s = close;
                    continue;
                }
            }
            const bool inStruct = !structBodies.empty() && structBodies.back();
            // Struct members are included so that a pointer stored in a struct is rewritten like a
            // local one.
            if ((inFunction || inStruct) && isStatementStart(s)) {
                size_t name = 0;
                if (std::string declared = localPointerDeclaration(s, name); !declared.empty()) {
                    for (size_t k = s; k < name; ++k)
                        refuseName(sig(k));
                    out += declared;
                    // Only the type and the name are consumed. The initializer is walked as usual,
                    // so float *p = (float *)q; becomes __KAVO_PTR(float, ) p = (__KAVO_PTR(float,
                    // ))q;
                    s = name;
                    continue;
                }
            }
            // Tested after the pointer declaration step, which rejects statements containing
            // __shared__, so shared pointers arrive here whole. The replacement covers the closing
            // ';'.
            if (word == "__shared__" || isSharedQualifierStart(s)) {
                size_t end = 0;
                out += sharedDeclaration(s, inFunction, end);
                s = end;
                continue;
            }
            out += word;
        }
        for (size_t k = _significant.empty() ? 0 : _significant.back() + 1; k < _tokens.size(); ++k)
            out += _tokens[k].text;

        // The leading newlines matter: a source ending in a line comment or directive without a
        // newline would otherwise swallow the wrapper.
        out += "\n\n// Launch wrapper generated by Kavo.\n";
        out += "extern \"C\" KAVO_EXPORT int kavo_kernel_abi_version(void) { return 2; }\n";
        out += "extern \"C\" KAVO_EXPORT void kavo_kernel_thread(KavoThreadState *__kavo_state, const KavoKernelArg *__kavo_args) {\n";
        // Stored before the entrypoint is called, so the thread state is in place when the kernel
        // body starts.
        out += "    __kavo_ts = __kavo_state;\n";
        out += "    " + entrypoint + "(";
        // Each argument carries its address and its position. With two arguments the call reads
        // scale(__KavoArg{__kavo_args + 0, 0}, __KavoArg{__kavo_args + 1, 1}).
        for (size_t a = 0; a < numArguments; ++a)
            out += (a ? ", " : "") + std::string("__KavoArg{__kavo_args + ") + std::to_string(a) + ", " + std::to_string(a) + "}";
        out += ");\n}\n";
        return {out, _usesBarriers};
    }

   private:
    void refuseName(const Token &token) const {
        // Only identifiers are compared, so the word texture inside a string or a comment is no
        // reason to refuse.
        if (token.kind != Token::Kind::IDENTIFIER)
            return;
        for (const auto &[name, reason] : kRefusedNames)
            if (token.text == name)
                _refuse(token.line, reason + ".");
    }

    // The parameter lists of function definitions outside function bodies, as significant
    // indices of '(' to the matching ')'.
    std::map<size_t, size_t> functionParameterLists() const {
        // Scans for each '{' that follows a ')' and walks back to the matching '('. Must classify
        // braces by the same rule as run, or the two passes would disagree about which code lies
        // inside a function.
        static const std::set<std::string> trailing = {"const", "noexcept", "override", "final", "mutable"};
        std::map<size_t, size_t> lists;
        std::vector<bool> braces;
        for (size_t s = 0; s < _significant.size(); ++s) {
            const std::string &text = sig(s).text;
            if (sig(s).kind != Token::Kind::PUNCT)
                continue;
            if (text == "}") {
                if (!braces.empty())
                    braces.pop_back();
                continue;
            }
            if (text != "{")
                continue;
            const bool inFunction = !braces.empty() && braces.back();
            // Steps back over trailing words, so in float at(int i) const { the search starts at
            // the ')' and not at const.
            size_t before = s;
            while (before > 0 && trailing.count(sig(before - 1).text))
                --before;
            const bool afterParen = before > 0 && sig(before - 1).text == ")";
            std::string previous = s > 0 ? sig(s - 1).text : "";
            braces.push_back(inFunction || previous == ")" || trailing.count(previous));
            // Inside a function, a ')' before '{' belongs to an if, a loop or a lambda, so it is
            // not recorded.
            if (inFunction || !afterParen)
                continue;
            int depth = 0;
            // Walks backwards counting parentheses: a nested pair, as in f(int (*g)(int)), raises
            // the depth to 2 and only the outermost '(' brings it back to 0.
            for (size_t k = before - 1;; --k) {
                if (sig(k).text == ")")
                    ++depth;
                else if (sig(k).text == "(" && --depth == 0) {
                    // A name must precede the '('. For operator()(int i) the token there is ')',
                    // so that list stays as written.
                    if (k > 0 && sig(k - 1).kind == Token::Kind::IDENTIFIER)
                        lists[k] = before - 1;
                    break;
                }
                // k is unsigned, so the loop has to stop at 0 before --k wraps around.
                if (k == 0)
                    break;
            }
        }
        return lists;
    }

    // A parameter list with each plain pointer parameter written as __KAVO_PTR(type, qualifiers)
    // name, which the prelude makes a checked pointer in bounds-checked builds.
    std::string parameterList(size_t open, size_t close) const {
        std::string text = "(";
        size_t begin = open + 1;
        int depth = 0;
        // The closing parenthesis is visited too, as the delimiter of the last parameter. For
        // (const float *x, int n) the result is (__KAVO_PTR(const float, ) x, int n).
        for (size_t k = open + 1; k <= close; ++k) {
            const std::string &t = sig(k).text;
            // Only commas at depth 0 separate parameters, so the one in pair<int, int> does not
            // split its parameter.
            if (k != close && !(t == "," && depth == 0)) {
                if (t == "(" || t == "[" || t == "<" || t == "{")
                    ++depth;
                else if (t == ")" || t == "]" || t == ">" || t == "}")
                    --depth;
                continue;
            }
            // An empty list has begin equal to close, and nothing is added between the
            // parentheses.
            if (begin < k)
                text += between(begin) + parameter(begin, k);
            text += between(k) + t;
            begin = k + 1;
        }
        return text;
    }

    // Whether the '{' at significant index s opens a struct or class body: `struct Name {`,
    // `struct {`, `struct Name : Base {` (a function body was told apart before).
    bool isStructBody(size_t s) const {
        // Looks back over at most 32 tokens and stops at the end of the previous statement or
        // block, so an earlier struct is not mistaken for this brace's own.
        for (size_t k = s; k > 0 && s - k < 32; --k) {
            const std::string &t = sig(k - 1).text;
            if (t == "struct" || t == "class")
                return true;
            if (t == ";" || t == "{" || t == "}" || t == "=")
                return false;
        }
        return false;
    }

    // A C-style cast to a plain pointer type, `(type *)` followed by its operand, written as
    // (__KAVO_PTR(type, )): in bounds-checked builds a pointer cast keeps the buffer of a checked
    // pointer. Empty when the parenthesis at s is not one. `close` receives the index of ')'.
    std::string pointerCast(size_t s, size_t &close) const {
        static const std::set<std::string> notTypes = {"return", "sizeof", "alignof", "decltype", "case", "new", "delete",
                                                       "throw", "operator", "void", "auto", "__shared__", "struct"};
        // A name, ')', ']' or '>' in front means a call, an index or an operand, so sizeof(float
        // *) stays as it is. return is the one word after which a cast can follow.
        if (s > 0) {
            const Token &before = sig(s - 1);
            if ((before.kind == Token::Kind::IDENTIFIER && before.text != "return") || before.text == ")" ||
                before.text == "]" || before.text == ">")
                return "";
        }
        size_t k = s + 1;
        // Only plain words can form the type, so unsigned int qualifies, while a type written with
        // :: or <> stops the loop before the '*' and is left as written.
        for (; k < _significant.size() && sig(k).kind == Token::Kind::IDENTIFIER; ++k)
            if (notTypes.count(sig(k).text))
                return "";
        // Exactly one '*' is accepted, so (float **) is not rewritten. The bound also guarantees
        // that the operand read next exists.
        if (k == s + 1 || k + 2 >= _significant.size() || sig(k).text != "*" || sig(k + 1).text != ")")
            return "";
        const Token &operand = sig(k + 2);
        static const std::set<std::string> operandStarts = {"(", "*", "&", "-", "+", "!", "~", "++", "--"};
        if (operand.kind != Token::Kind::IDENTIFIER && operand.kind != Token::Kind::NUMBER &&
            !(operand.kind == Token::Kind::PUNCT && operandStarts.count(operand.text)))
            return "";
        // The operand is not consumed, so a second cast standing there is rewritten in its own
        // turn.
        close = k + 1;
        return "(__KAVO_PTR(" + textOf(s + 1, k) + ", ))";
    }

    // `reinterpret_cast<type *>` or `const_cast<type *>` at s, written as
    // __KAVO_POINTER_CAST(cast, type): in bounds-checked builds the cast keeps the buffer of a
    // checked pointer (and compiles at all, a checked pointer being a class). Empty when the cast
    // is not to a plain pointer type. `close` receives the index of '>'.
    std::string namedPointerCast(size_t s, size_t &close) const {
        static const std::set<std::string> notTypes = {"void", "auto", "struct", "class", "typename"};
        if (s + 1 >= _significant.size() || sig(s + 1).text != "<")
            return "";
        size_t k = s + 2;
        for (; k < _significant.size() && sig(k).kind == Token::Kind::IDENTIFIER; ++k)
            if (notTypes.count(sig(k).text))
                return "";
        // Accepts a single '*' directly before '>'. reinterpret_cast<const int *>(p) becomes
        // __KAVO_POINTER_CAST(reinterpret_cast, const int)(p), and a cast to a reference or to a
        // double pointer is left alone.
        if (k == s + 2 || k + 1 >= _significant.size() || sig(k).text != "*" || sig(k + 1).text != ">")
            return "";
        close = k + 1;
        return "__KAVO_POINTER_CAST(" + sig(s).text + ", " + textOf(s + 2, k) + ")";
    }

    // Without this test the a * b in x = a * b; would look like a declaration of b. The opening of
    // a for counts as a start because a pointer can be declared there.
    bool isStatementStart(size_t s) const {
        if (s == 0)
            return true;
        const std::string &previous = sig(s - 1).text;
        if (previous == ";" || previous == "{" || previous == "}")
            return true;
        return previous == "(" && s >= 2 && sig(s - 2).text == "for";
    }

    // A local variable or a struct member of plain pointer type, `type *name = ...;` or
    // `type *name;` (one declarator), written as __KAVO_PTR(type, qualifiers) name, so that a
    // pointer assigned later keeps the buffer it points into; empty when the statement is not one.
    // `name` receives the index of the declared name.
    std::string localPointerDeclaration(size_t s, size_t &name) const {
        // These words can start a statement that has the shape of a declaration: return a * b;
        // would otherwise be read as a pointer b of type "return a".
        static const std::set<std::string> notTypes = {"return", "delete", "case", "goto", "else", "do", "new", "sizeof",
                                                       "throw", "typedef", "using", "static", "extern", "__shared__",
                                                       "__constant__", "template", "if", "while", "for", "switch"};
        static const std::set<std::string> qualifiers = {"const", "volatile", "__restrict__", "__restrict", "restrict"};
        size_t k = s;
        for (; k < _significant.size() && sig(k).kind == Token::Kind::IDENTIFIER; ++k)
            if (notTypes.count(sig(k).text))
                return "";
        if (k == s || k >= _significant.size() || sig(k).text != "*")
            return "";
        const size_t star = k;
        std::string quals;
        // Qualifiers behind the star belong to the pointer itself: float *const p = x; gives
        // __KAVO_PTR(float, const) p.
        for (++k; k < _significant.size() && qualifiers.count(sig(k).text); ++k)
            quals += (quals.empty() ? "" : " ") + sig(k).text;
        // The name must be followed by '=' or ';', which leaves out arrays of pointers, functions
        // returning pointers and float *p, *q;.
        if (k + 1 >= _significant.size() || sig(k).kind != Token::Kind::IDENTIFIER ||
            (sig(k + 1).text != "=" && sig(k + 1).text != ";"))
            return "";
        name = k;
        // Looks through the initializer for a further declarator: in float *p = a, *q = b; the
        // comma is at depth 0 and the statement stays as written, while the comma in p = f(a, b)
        // is nested and does no harm.
        int depth = 0;
        for (size_t e = k + 2; e < _significant.size(); ++e) {
            const std::string &t = sig(e).text;
            if (t == "(" || t == "[" || t == "{")
                ++depth;
            else if (t == ")" || t == "]" || t == "}")
                --depth;
            else if (depth == 0 && t == ",")
                return "";
            if (depth < 0 || (depth == 0 && t == ";"))
                break;
        }
        const std::string type = textOf(s, star);
        if (type == "void" || type == "const void" || type == "void const" || type == "auto")
            return "";
        std::string declared = "__KAVO_PTR(" + type + ", " + quals + ")";
        for (char c : textOf(s, name))
            if (c == '\n')
                declared += '\n';
        return declared + " " + sig(name).text;
    }

    // Whitespace and comments (as spaces) before significant token s.
    std::string between(size_t s) const {
        std::string text;
        // The first token has no predecessor, and s - 1 would wrap around.
        if (s == 0)
            return text;
        for (size_t t = _significant[s - 1] + 1; t < _significant[s]; ++t)
            text += _tokens[t].kind == Token::Kind::COMMENT ? " " : _tokens[t].text;
        return text;
    }

    // Rewrites one parameter, or returns its text unchanged as soon as it is not a plain pointer.
    std::string parameter(size_t begin, size_t end) const {
        static const std::set<std::string> qualifiers = {"const", "volatile", "__restrict__", "__restrict", "restrict"};
        const std::string original = begin < end ? textOf(begin, end) : "";
        size_t star = end;
        int depth = 0;
        for (size_t k = begin; k < end; ++k) {
            const std::string &t = sig(k).text;
            // References, arrays, function pointers and default values are left to the compiler as
            // written.
            if (t == "(" || t == "[" || t == "&" || t == "&&" || t == "=" || t == "." || t == ",")
                return original;
            // A star inside template arguments, as in A<float *> x, does not make the parameter a
            // pointer. At depth 0 the last star wins, so float **p gives the type float * and the
            // macro __KAVO_PTR(float *, ) p.
            if (t == "<")
                ++depth;
            else if (t == ">")
                --depth;
            else if (t == "*" && depth == 0)
                star = k;
        }
        if (star == end || star == begin)
            return original;
        std::string quals, name;
        // After the star only qualifiers and a final name are allowed; the name may be missing.
        // float *__restrict__ x gives __KAVO_PTR(float, __restrict__) x.
        for (size_t k = star + 1; k < end; ++k) {
            if (qualifiers.count(sig(k).text))
                quals += (quals.empty() ? "" : " ") + sig(k).text;
            else if (k + 1 == end && sig(k).kind == Token::Kind::IDENTIFIER)
                name = sig(k).text;
            else
                return original;
        }
        const std::string type = textOf(begin, star);
        // A comma inside template arguments would split the macro's arguments, so types containing
        // '<' are not rewritten.
        if (type == "void" || type == "const void" || type == "void const" || type.find('<') != std::string::npos)
            return original;
        std::string rewritten = "__KAVO_PTR(" + type + ", " + quals + ")" + (name.empty() ? "" : " " + name);
        for (char c : original)
            if (c == '\n')
                rewritten += '\n';
        return rewritten;
    }

    // The cleaned copy is used only to decide; a directive that is kept goes out with its original
    // text. For a dropped one the newline behind it remains, since that belongs to the next
    // whitespace token.
    std::string directive(const Token &token) {
        // As the preprocessor reads it: line splices and comments removed.
        std::string body = token.text.substr(1);
        for (size_t at; (at = body.find("\\\n")) != std::string::npos;)
            body.erase(at, 2);
        for (size_t at; (at = body.find("/*")) != std::string::npos;) {
            size_t end = body.find("*/", at + 2);
            body.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, " ");
        }
        if (size_t at = body.find("//"); at != std::string::npos)
            body.erase(at);
        body = trim(body);
        if (body.rfind("import", 0) == 0)
            _refuse(token.line, "#import is not supported.");
        if (body.rfind("include", 0) == 0) {
            // 12 and 7 are the lengths of include_next and include, so what remains is the header
            // with its quotes or angle brackets.
            std::string target = trim(body.substr(body.rfind("include_next", 0) == 0 ? 12 : 7));
            // The prefix makes the target start with '_', which fails the test for brackets below,
            // so include_next is refused even for a listed header.
            if (body.rfind("include_next", 0) == 0)
                target = "_next " + target;
            std::string header = target.size() >= 2 ? target.substr(1, target.size() - 2) : target;
            if (target.size() >= 2 &&
                ((target.front() == '<' && target.back() == '>') || (target.front() == '"' && target.back() == '"'))) {
                // The kernel is compiled without system headers: the prelude declares what device
                // code may use of these (math, integer types, limits, memcpy, printf).
                if (kReplacedHeaders.count(header) || kStandardHeaders.count(header))
                    return "";
            }
            _refuse(token.line, "#include " + target +
                                    " is not supported: the kernel is compiled with Kavo's CUDA prelude, which provides the CUDA "
                                    "built-ins; only the CUDA headers and standard C and C++ headers may be included.");
        }
        if (body.rfind("pragma", 0) == 0 && trim(body.substr(6)).rfind("unroll", 0) == 0)
            return "";
        return token.text;
    }

    const Token &sig(size_t s) const { return _tokens[_significant[s]]; }

    // extern, static or volatile directly before a __shared__ of the same declaration.
    bool isSharedQualifierStart(size_t s) const {
        // Looks ahead without consuming anything: static const int n = 3; stops at int and is
        // copied as ordinary code, while static __shared__ int n; is handed to sharedDeclaration.
        static const std::set<std::string> qualifiers = {"extern", "static", "volatile", "const"};
        if (!qualifiers.count(sig(s).text))
            return false;
        for (size_t k = s; k < _significant.size(); ++k) {
            const std::string &text = sig(k).text;
            if (text == "__shared__")
                return true;
            if (!qualifiers.count(text) && text != "__align__" && text != "alignas")
                return false;
            // Jumps over the parenthesised alignment so that its contents are not taken for the
            // end of the qualifiers.
            if (text == "__align__" || text == "alignas")
                k = closingParen(k + 1);
        }
        return false;
    }

    // Returns the index of the ')' matching the '(' at open, or refuses. When open lies past the
    // end, the line reported is that of the last token.
    size_t closingParen(size_t open) const {
        if (open >= _significant.size() || sig(open).text != "(")
            _refuse(sig(std::min(open, _significant.size() - 1)).line, "expected '(' after an alignment specifier.");
        int depth = 0;
        for (size_t k = open; k < _significant.size(); ++k) {
            if (sig(k).text == "(")
                ++depth;
            else if (sig(k).text == ")" && --depth == 0)
                return k;
        }
        _refuse(sig(open).line, "a parenthesis is not closed.");
    }

    // The text of significant tokens [begin, end) with the whitespace between them.
    std::string textOf(size_t begin, size_t end) const {
        std::string text;
        for (size_t k = begin; k < end; ++k) {
            if (k > begin)
                for (size_t t = _significant[k - 1] + 1; t < _significant[k]; ++t)
                    text += _tokens[t].kind == Token::Kind::COMMENT ? " " : _tokens[t].text;
            text += sig(k).text;
        }
        return text;
    }

    // Translates the declaration starting at significant token `start` (ending at its ';');
    // `end` receives the index of that ';'.
    std::string sharedDeclaration(size_t start, bool inFunction, size_t &end) {
        // Moves the declared variables into a generated struct and binds each name to its member,
        // except for extern arrays, which become a pointer to the dynamic shared memory. Inside a
        // function the names are local references; at file scope they are macros.
        const int line = sig(start).line;
        bool isExtern = false;
        std::string alignment;
        size_t k = start;
        std::string qualifiers;
        for (; k < _significant.size() && sig(k).text != "__shared__"; ++k) {
            const std::string &text = sig(k).text;
            // static is skipped without being collected, so it does not appear in the generated
            // struct.
            if (text == "extern")
                isExtern = true;
            else if (text == "volatile" || text == "const")
                qualifiers += text + " ";
            else if (text == "__align__" || text == "alignas") {
                size_t close = closingParen(k + 1);
                // Both spellings come out as alignas: __align__(16) becomes alignas(16).
                alignment = "alignas" + textOf(k + 1, close + 1) + " ";
                k = close;
            }
        }
        ++k;  // past __shared__
        size_t declarationStart = k;
        int depth = 0;
        // Finds the ';' that ends the declaration at depth 0. An '=' at that depth is an
        // initializer and is refused.
        for (end = k; end < _significant.size(); ++end) {
            const std::string &text = sig(end).text;
            if (text == "(" || text == "[" || text == "{")
                ++depth;
            else if (text == ")" || text == "]" || text == "}")
                --depth;
            else if (text == ";" && depth == 0)
                break;
            else if (text == "=" && depth == 0)
                _refuse(line, "__shared__ variables cannot have initializers.");
            else if ((text == "__align__" || text == "alignas") && end + 1 < _significant.size()) {
                size_t close = closingParen(end + 1);
                alignment = "alignas" + textOf(end + 1, close + 1) + " ";
            }
        }
        if (end >= _significant.size())
            _refuse(line, "a __shared__ declaration does not end with ';'.");
        // Drop alignment specifiers written after __shared__ (they are kept in `alignment`).
        std::vector<size_t> kept;
        for (size_t t = declarationStart; t < end; ++t) {
            if (sig(t).text == "__align__" || sig(t).text == "alignas") {
                t = closingParen(t + 1);
                continue;
            }
            // kept stores significant indices, so pieces and firstNameAt below are positions in
            // kept and need kept[i] before sig.
            kept.push_back(t);
        }
        // The replacement text is written on one line; these newlines are appended in the function
        // case to make up for the lines the declaration took.
        std::string lines;
        for (size_t t = _significant[start]; t <= _significant[end]; ++t)
            for (char c : _tokens[t].text)
                if (c == '\n')
                    lines += '\n';
        const int lastLine = sig(end).line;
        // Tokens are joined with single spaces and no newlines, because the extern case puts this
        // text into a #define, which ends at the first newline.
        auto keptText = [&](size_t from, size_t to) {
            std::string text;
            for (size_t i = from; i < to; ++i)
                text += (i > from ? " " : "") + sig(kept[i]).text;
            return text;
        };

        // Declarators split at top-level commas; each one's name precedes its first '['.
        std::vector<std::pair<size_t, size_t>> pieces;
        size_t pieceStart = 0;
        depth = 0;
        for (size_t i = 0; i < kept.size(); ++i) {
            const std::string &text = sig(kept[i]).text;
            if (text == "(" || text == "[" || text == "<" || text == "{")
                ++depth;
            else if (text == ")" || text == "]" || text == ">" || text == "}")
                --depth;
            else if (text == "," && depth == 0) {
                pieces.emplace_back(pieceStart, i);
                pieceStart = i + 1;
            }
        }
        pieces.emplace_back(pieceStart, kept.size());
        std::vector<std::string> names;
        size_t firstNameAt = 0;
        for (const auto &[from, to] : pieces) {
            std::string name;
            size_t nameAt = from;
            // The last identifier before the first '[' is the name: unsigned int hist[N] gives
            // hist, and N is not considered.
            for (size_t i = from; i < to && sig(kept[i]).text != "["; ++i)
                if (sig(kept[i]).kind == Token::Kind::IDENTIFIER) {
                    name = sig(kept[i]).text;
                    nameAt = i;
                }
            if (name.empty())
                _refuse(line, "cannot find the name declared by a __shared__ declaration.");
            if (names.empty())
                firstNameAt = nameAt;
            names.push_back(name);
        }

        if (isExtern) {
            // Name, '[' and ']' must be the last three tokens. The length is tested first, so the
            // two lookups behind it stay within kept.
            if (pieces.size() != 1 || firstNameAt + 3 != kept.size() || sig(kept[firstNameAt + 1]).text != "[" ||
                sig(kept[firstNameAt + 2]).text != "]")
                _refuse(line, "extern __shared__ must declare one unsized array (extern __shared__ float name[];).");
            std::string type = qualifiers + keptText(0, firstNameAt);
            std::string pointer = "reinterpret_cast<" + type + " *>(__kavo_dynamic_shared())";
            // In a function, extern __shared__ float buf[]; becomes float *buf =
            // reinterpret_cast<float *>(__kavo_dynamic_shared());. No identifier is passed, so
            // several such arrays all start at the same address, as in CUDA.
            if (inFunction)
                return type + " *" + names[0] + " = " + pointer + ";" + lines;
            // At file scope the pointer is a macro, evaluated at each use and not when the library
            // loads. The newline in front lets #define start a line, and #line gives the code
            // behind the ';' its source line back.
            return "\n#define " + names[0] + " (" + pointer + ")\n#line " + std::to_string(lastLine) + "\n";
        }
        // Each declaration takes the next number, starting at 0; variables declared together share
        // one struct and one number.
        const std::string id = std::to_string(_nextShared++);
        const std::string structName = "__kavo_shared_t" + id;
        std::string declaration = "struct " + structName + " { " + alignment + qualifiers + keptText(0, kept.size()) + "; };";
        if (inFunction) {
            // For __shared__ float a[4], b; the struct __kavo_shared_t0 holds both members, and
            // auto &a and auto &b refer to them, so the kernel body can use the names unchanged.
            std::string text = declaration + " " + structName + " &__kavo_shared_" + id + " = __kavo_shared<" + structName + ">(" +
                               id + ");";
            for (const std::string &name : names)
                text += " auto &" + name + " = __kavo_shared_" + id + "." + name + ";";
            return text + lines;
        }
        std::string text = declaration + "\n";
        // Each use of hist expands to (__kavo_shared<__kavo_shared_t0>(0).hist), so the storage is
        // looked up from inside the running kernel.
        for (const std::string &name : names)
            text += "#define " + name + " (__kavo_shared<" + structName + ">(" + id + ")." + name + ")\n";
        return text + "#line " + std::to_string(lastLine) + "\n";
    }

    std::string _kernel;
    Refusal _refuse;
    std::vector<Token> _tokens;
    std::vector<size_t> _significant;
    bool _usesBarriers = false;
    int _nextShared = 0;
};

}  // namespace

void checkPreprocessedCudaKernel(const std::string &kernelName, const std::string &preprocessed) {
    // Sees the code after macro expansion, so a refused name assembled by a macro is found here
    // even though the translator's walk copied the directive as text.
    const Refusal refuse(kernelName);
    const std::vector<Token> tokens = tokenize(preprocessed, refuse);
    const std::string marker = "\"" + sourceLabel(kernelName) + "\"";
    // Everything after the first line marker of the kernel's own source is checked, whatever
    // later line markers say; lines are reported as the marker in force numbers them.
    bool checking = false;
    int markerLine = 0, markerTokenLine = 0;
    // Points into tokens, which is const and outlives this list.
    std::vector<std::pair<const Token *, int>> checked;
    for (const Token &token : tokens) {
        if (token.kind == Token::Kind::DIRECTIVE) {
            std::string body = trim(token.text.substr(1));
            if (body.rfind("line", 0) == 0)
                body = trim(body.substr(4));
            if (!body.empty() && std::isdigit(static_cast<unsigned char>(body[0]))) {
                const size_t space = body.find(' ');
                if (space != std::string::npos && body.compare(space + 1, marker.size(), marker) == 0)
                    checking = true;
                // A marker with flag 1 enters another file: something was included.
                const size_t close = space == std::string::npos ? std::string::npos : body.find('"', space + 2);
                // Tested before markerLine is updated, so the error names the line of the #include
                // and not the first line of the file it entered. This applies before checking is
                // switched on as well.
                if (close != std::string::npos && trim(body.substr(close + 1)).rfind("1", 0) == 0)
                    refuse(markerLine + (token.line - markerTokenLine - 1),
                           "#include of " + body.substr(space + 1, close - space) +
                               " is not supported: the kernel is compiled with Kavo's CUDA prelude only.");
                // atoi stops at the space behind the digits, so the file name does not matter.
                markerLine = std::atoi(body.c_str());
                markerTokenLine = token.line;
            }
            continue;
        }
        if (checking && token.significant())
            checked.emplace_back(&token, markerLine + (token.line - markerTokenLine - 1));
    }
    // A second loop over the collected tokens lets the look at k + 1 skip whitespace, comments and
    // markers: a refused function is found even when a marker separates its name from the '('.
    for (size_t k = 0; k < checked.size(); ++k) {
        const Token &token = *checked[k].first;
        const int line = checked[k].second;
        if (token.kind == Token::Kind::PUNCT && (token.text == "<<<" || token.text == ">>>"))
            refuse(line, "kernel launches from device code (dynamic parallelism) are not supported.");
        if (token.kind != Token::Kind::IDENTIFIER)
            continue;
        for (const auto &[name, reason] : kRefusedNames)
            if (token.text == name)
                refuse(line, reason + ".");
        std::string reason;
        if (k + 1 < checked.size() && checked[k + 1].first->text == "(" && refusedCall(token.text, reason))
            refuse(line, reason + ".");
    }
}

CudaKernelTranslation translateCudaKernel(const std::string &kernelName,
                                          const std::string &source,
                                          const std::string &entrypoint,
                                          size_t numArguments) {
    // A new Translator for each call, so shared-variable numbers start at 0 and the barrier flag
    // is clear. The entrypoint and the argument count affect only the wrapper; neither is compared
    // with the source here.
    Translator translator(kernelName, source);
    return translator.run(entrypoint, numArguments);
}

}  // namespace KavoImplementation

"""The x86 vector code of src/ (intrinsics, GCC's target attributes, the
processor queries) compiles only under ZORLO_X86, so that the library builds
for aarch64 and other processors with the scalar paths alone. `make
test-aarch64` cross-builds it; this check finds an unguarded line on any
machine."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
X86_ONLY = re.compile(
    r'immintrin\.h|gnu::target|target\("|target_clones|__builtin_cpu_|_mm\d*_|__m\d+|\bavx(512|2)::')
# ZORLO_X86 and the macros defined under it.
GUARDS = re.compile(r"\b(ZORLO_X86|ZORLO_GEMM_X86|ZORLO_BLOCK_PRODUCT_AVX512)\b")
CONDITION = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)")

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="needs the source tree")


def unguarded_lines(text):
    """The x86-only lines of `text` outside every #if branch taken under ZORLO_X86."""
    branches, found = [], []  # per open #if: whether its current branch needs ZORLO_X86
    for number, line in enumerate(text.splitlines(), 1):
        match = CONDITION.match(line)
        if match:
            kind, condition = match.groups()
            if kind in ("if", "ifdef"):
                branches.append(bool(GUARDS.search(condition)))
            elif kind == "ifndef":
                branches.append(False)
            elif kind in ("elif", "else"):
                branches[-1] = False
            else:
                branches.pop()
            continue
        code = line.split("//", 1)[0]
        if X86_ONLY.search(code) and not any(branches):
            found.append((number, line.strip()))
    return found


# Thirteen files held x86 code outside any guard (immintrin.h, target
# attributes, the processor queries), so the library did not compile for aarch64.
def test_x86_code_is_guarded():
    unguarded = [f"{path.relative_to(SRC)}:{number}: {line}"
                 for path in sorted(SRC.rglob("*.[ch]pp"))
                 for number, line in unguarded_lines(path.read_text())]
    assert unguarded == []


@pytest.mark.parametrize("text, unguarded", [
    ("#include <immintrin.h>\n", [1]),
    ("#ifdef ZORLO_X86\n#include <immintrin.h>\n#endif\n", []),
    ("#ifdef ZORLO_X86\nint a;\n#else\n__m256 b;\n#endif\n", [4]),
    ("#if defined(ZORLO_GEMM_X86) && 1\n#if 1\n_mm_prefetch(p, 0);\n#endif\n#endif\n", []),
    ("#ifndef ZORLO_X86\n[[gnu::target(\"avx2\")]] void f();\n#endif\n", [2]),
    ("// uses _mm512_add_ps\n", []),
])
def test_the_guard_check_reads_the_conditions(text, unguarded):
    assert [number for number, _ in unguarded_lines(text)] == unguarded

#!/usr/bin/env python3
"""Holds the manual page and the bash completion of zelvapost-cli against the program itself.

Usage: cli_reference_check.py PROGRAM MANPAGE COMPLETION EXIT-CODES-HEADER

From `PROGRAM --help` and `PROGRAM SUB --help` it reads the subcommands, their options, their
positional arguments and nested subcommands, and checks that
- the manual page has a section for every subcommand and none for a subcommand that is gone;
- every option, argument and nested subcommand is described in its subcommand's section, and
  the section names no option the subcommand does not have;
- the EXIT STATUS section lists exactly the statuses the program defines;
- the completion offers the subcommands, and after each subcommand exactly its options (and its
  nested subcommands).
Prints every mismatch and exits 1 when there is one.
"""
import gzip
import re
import subprocess
import sys

program, manpage, completion, exit_header = sys.argv[1:5]
problems = []


def run_help(*args):
    result = subprocess.run([program, *args, "--help"], capture_output=True, text=True)
    if result.returncode != 0:
        problems.append(f"{' '.join(args) or 'the program'} --help exited {result.returncode}")
    return result.stdout


def help_sections(text):
    """The blocks of a CLI11 help text by their headings (Options, Positionals, Subcommands)."""
    sections, current = {}, None
    for line in text.splitlines():
        heading = re.fullmatch(r"([A-Za-z]+):", line.strip())
        if heading and not line.startswith(" "):
            current = sections.setdefault(heading.group(1).upper(), [])
        elif current is not None and line.strip():
            current.append(line)
    return sections


def parse_help(text):
    sections = help_sections(text)
    options = set()
    for line in sections.get("OPTIONS", []):
        # "  -h,--help   Print ..." or "  --server TEXT REQUIRED  ..."; continuation lines of a
        # description are indented further and start with no dash.
        names = re.match(r"\s+((?:-{1,2}[\w-]+,?\s?)+)", line)
        if names:
            options.update(re.findall(r"--[\w-]+", names.group(1)))
    positionals = {line.split()[0] for line in sections.get("POSITIONALS", [])
                   if re.match(r"\s{2}\S", line)}
    subcommands = [line.split()[0] for line in sections.get("SUBCOMMANDS", [])
                   if re.match(r"\s{2}\S", line)]
    return options, positionals, subcommands


def read_manpage(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()


def plain(troff):
    """The words of troff source without its escapes ("\\-" is a dash, "\\fB" a font change)."""
    text = troff.replace("\\-", "-")
    text = re.sub(r"\\f[BIRP]|\\c|\\&", "", text)
    return text


def man_sections(source):
    """{(".SH" heading, ".SS" heading or ""): text} of a manual page."""
    sections, key = {}, ("", "")
    for line in source.splitlines():
        m = re.match(r"\.(SH|SS)\s+\"?([^\"]*)\"?\s*$", line)
        if m and m.group(1) == "SH":
            key = (m.group(2), "")
        elif m:
            key = (key[0], m.group(2))
        else:
            sections.setdefault(key, []).append(line)
    return {k: plain("\n".join(v)) for k, v in sections.items()}


def options_named(text):
    return set(re.findall(r"(?<![\w-])--[a-z][\w-]*", text))


def completion_words(*words, cur="--"):
    """What the completion offers for CUR after `zelvapost-cli WORDS...`."""
    line = ["zelvapost-cli", *words, cur]
    script = f"""
_init_completion() {{
    words=("${{COMP_WORDS[@]}}"); cword=$COMP_CWORD
    cur=${{words[cword]}}; prev=${{words[cword-1]}}
}}
_filedir() {{ :; }}
source {completion!r}
COMP_WORDS=({' '.join(repr(w) for w in line)}); COMP_CWORD={len(line) - 1}
_zelvapost_cli
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    if result.returncode != 0:
        problems.append(f"completion after {' '.join(words)}: {result.stderr.strip()}")
    return set(result.stdout.split())


man = man_sections(read_manpage(manpage))
global_options, _, subcommands = parse_help(run_help())
if not subcommands:
    problems.append("the program's --help names no subcommands")

# Options of the program itself.
documented = options_named(man.get(("OPTIONS", ""), ""))
if documented != global_options:
    problems.append(f"OPTIONS of the manual page: {sorted(documented)}, "
                    f"--help: {sorted(global_options)}")
offered = completion_words()
if offered != global_options:
    problems.append(f"completion of the program's options: {sorted(offered)}, "
                    f"--help: {sorted(global_options)}")
offered = completion_words(cur="")
if offered != set(subcommands):
    problems.append(f"completion of the subcommands: {sorted(offered)}, --help: {subcommands}")

# One section per subcommand.
man_subcommands = sorted(ss for sh, ss in man if sh == "SUBCOMMANDS" and ss)
if man_subcommands != sorted(subcommands):
    problems.append(f"subcommands of the manual page: {man_subcommands}, --help: {subcommands}")

for sub in subcommands:
    options, positionals, nested = parse_help(run_help(sub))
    section = man.get(("SUBCOMMANDS", sub))
    if section is None:
        continue
    named = options_named(section)
    for option in sorted(options - {"--help"} - named):
        problems.append(f"{sub}: {option} is not described in the manual page")
    # The section describes the options of its nested subcommands too.
    nested_help = {name: parse_help(run_help(sub, name)) for name in nested}
    known = options.union(*(o for o, _, _ in nested_help.values()))
    for option in sorted(named - known):
        problems.append(f"{sub}: the manual page describes {option}, which --help does not list")
    words = set(re.findall(r"[\w-]+", section))
    for name in sorted(positionals | set(nested)):
        if name not in words:
            problems.append(f"{sub}: {name} is not described in the manual page")
    for name in nested:
        nested_options, nested_positionals, _ = nested_help[name]
        for option in sorted(nested_options - {"--help"} - named):
            problems.append(f"{sub} {name}: {option} is not described in the manual page")
        for positional in sorted(nested_positionals - words):
            problems.append(f"{sub} {name}: {positional} is not described in the manual page")
    offered = completion_words(sub)
    if offered != options:
        problems.append(f"completion of the options of {sub}: {sorted(offered)}, "
                        f"--help: {sorted(options)}")
    if nested:
        offered = completion_words(sub, cur="")
        if offered != set(nested):
            problems.append(f"completion of the subcommands of {sub}: {sorted(offered)}, "
                            f"--help: {nested}")

# Exit statuses: those the program defines, each described.
with open(exit_header, encoding="utf-8") as f:
    defined = {int(v) for v in re.findall(r"constexpr int kExit\w+ = (\d+);", f.read())}
described = {int(v) for v in re.findall(r"^\.B (\d+)$", "\n".join(
    line for line in read_manpage(manpage).split(".SH EXIT STATUS", 1)[-1].split("\n.SH")[0]
    .splitlines()), re.M)}
if not defined or described != defined:
    problems.append(f"EXIT STATUS of the manual page: {sorted(described)}, "
                    f"defined by the program: {sorted(defined)}")

for p in problems:
    print("FAIL:", p)
print(f"{len(subcommands)} subcommands checked, {len(problems)} problem(s)")
sys.exit(1 if problems else 0)

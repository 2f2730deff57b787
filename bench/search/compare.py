#!/usr/bin/env python3
"""The search benchmark's measuring and tables (bench/search/run prepares the
boxes and the program).

    compare.py WORK BENCH QUERIES RUNS BOX...

For each box (WORK/uBOX/in the messages, WORK/mdBOX the same files as a
Maildir, WORK/uBOX.truth.json the generator's ground truth): Kovax's index
built from nothing and every query searched (BENCH, the library call alone);
notmuch new and notmuch search on the Maildir (its own configuration and
database under WORK, Xapian's CJK n-grams on); grep -rl over the stored files.
Prints Markdown tables. notmuch's times include starting its process, as a
user's search does; Kovax's are the library call alone.
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

LIMIT = 3600  # seconds any one command may take


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * (len(values) - 1) + 0.5))] if values else 0.0


def number_of(path):
    # Message files are named "NNNNN_<id>.eml" by the generator; the number is the message.
    name = os.path.basename(path)
    return int(name.split("_", 1)[0])


def warm(directory):
    subprocess.run(f"find '{directory}' -type f -exec cat {{}} + > /dev/null", shell=True, check=True)


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def fts_bytes(db):
    # The pages of the full-text tables (the virtual tables and their shadow tables).
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE sql LIKE '%USING fts5%'")]
        sizes = dict(con.execute("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name"))
    finally:
        con.close()
    parts = {name: size for name, size in sizes.items() if any(name == t or name.startswith(t + "_") for t in tables)}
    return sum(parts.values()), parts


def kovax(work, bench, queries_file, runs, box, queries):
    user = f"{work}/u{box}"
    out = subprocess.run([bench, "build", user, "in"], capture_output=True, text=True, timeout=LIMIT, check=True)
    _, seconds, total, db_size, rss = out.stdout.split()
    db = f"{user}/.mailindex.db"
    fts, tables = fts_bytes(db)
    hits_dir = f"{work}/hits-{box}"
    os.makedirs(hits_dir, exist_ok=True)
    out = subprocess.run([bench, "query", user, queries_file, str(runs), hits_dir], capture_output=True, text=True,
                         timeout=LIMIT, check=True)
    per_query = {}
    for line in out.stdout.splitlines():
        _, q, p50, p99, count, timed_out = line.split()
        with open(f"{hits_dir}/kovax-{q}.txt") as f:
            found = {number_of(l.strip()) for l in f if l.strip()}
        per_query[int(q)] = {"p50": float(p50), "p99": float(p99), "found": found, "timed_out": timed_out == "1"}
    return {"index_s": float(seconds), "messages": int(total), "db": int(db_size), "index": fts, "rss_kb": int(rss),
            "tables": tables, "queries": per_query}


def notmuch(work, runs, box, queries):
    maildir = f"{work}/md{box}"
    config = f"{work}/notmuch-{box}.config"
    with open(config, "w") as f:
        f.write(f"[database]\npath={maildir}\n[user]\nname=Bench\nprimary_email=bench@example.com\n"
                "[new]\ntags=\nignore=\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n")
    env = dict(os.environ, NOTMUCH_CONFIG=config, XAPIAN_CJK_NGRAM="1", HOME=work)
    subprocess.run(["rm", "-rf", f"{maildir}/.notmuch"], check=True)
    start = time.perf_counter()
    subprocess.run(["notmuch", "new", "--quiet"], env=env, check=True, timeout=LIMIT, capture_output=True)
    seconds = time.perf_counter() - start
    size = dir_bytes(f"{maildir}/.notmuch")
    per_query = {}
    for q, query in enumerate(queries):
        cmd = ["notmuch", "search", "--output=files", "--", query]
        subprocess.run(cmd, env=env, capture_output=True, timeout=LIMIT)  # warm
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=LIMIT)
            times.append(1000 * (time.perf_counter() - start))
        found = {number_of(l) for l in out.stdout.splitlines() if l.strip()}
        per_query[q] = {"p50": percentile(times, 0.5), "p99": percentile(times, 0.99), "found": found}
    return {"index_s": seconds, "index": size, "queries": per_query}


def grep_terms(query):
    # The query's words, "phrases" and from: as grep arguments.
    terms, rest = [], query
    while rest.strip():
        rest = rest.strip()
        field = None
        if rest.startswith("from:"):
            field, rest = "from", rest[5:]
        if rest.startswith('"'):
            end = rest.find('"', 1)
            end = len(rest) if end < 0 else end
            text, rest = rest[1:end], rest[end + 1:]
        else:
            text, _, rest = rest.partition(" ")
        ascii_text = all(ord(c) < 128 for c in text)
        if field == "from":
            terms.append(["-rlE" + ("i" if ascii_text else ""), "--", f"^From:.*{text}"])
        elif ascii_text:
            terms.append(["-rlwiF", "--", text])
        else:
            terms.append(["-rlF", "--", text])
    return terms


def grep(work, runs, box, queries):
    directory = f"{work}/u{box}/in"
    env = dict(os.environ, LC_ALL="C")
    per_query = {}
    for q, query in enumerate(queries):
        times, found = [], set()
        for _ in range(runs):
            start = time.perf_counter()
            found = None
            for term in grep_terms(query):
                out = subprocess.run(["grep", *term, directory], env=env, capture_output=True, timeout=LIMIT)
                files = {number_of(l) for l in out.stdout.decode("utf-8", "replace").splitlines()
                         if l.endswith(".eml")}
                found = files if found is None else found & files
            times.append(1000 * (time.perf_counter() - start))
        per_query[q] = {"p50": percentile(times, 0.5), "p99": percentile(times, 0.99), "found": found or set()}
    return {"queries": per_query}


def scores(found, truth):
    hit = len(found & truth)
    recall = hit / len(truth) if truth else (1.0 if not found else 0.0)
    precision = hit / len(found) if found else (1.0 if not truth else 0.0)
    return recall, precision


def report(box, truth, queries, engines):
    n = truth["messages"]
    print(f"\n### {box}: {n:,} messages, {truth['text_bytes'] / 1e6:.1f} MB of searchable text (UTF-8, NFKC)\n")
    print("| Engine | Index time (s) | Index size (MB) | Index / text | Query p50 (ms, median of queries) "
          "| Query p99 (ms, worst query) | Recall (all hits) | Precision (all hits) | Queries at 100 % recall |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, result in engines.items():
        qs = result["queries"]
        truth_sets = [set(t["matches"]) for t in truth["queries"]]
        tp = sum(len(qs[q]["found"] & truth_sets[q]) for q in qs)
        want = sum(len(truth_sets[q]) for q in qs)
        got = sum(len(qs[q]["found"]) for q in qs)
        full = sum(1 for q in qs if truth_sets[q] <= qs[q]["found"])
        index_s = f"{result['index_s']:.1f}" if "index_s" in result else "none"
        size = f"{result['index'] / 1e6:.1f}" if "index" in result else "none"
        ratio = f"{result['index'] / truth['text_bytes']:.2f}x" if "index" in result else "-"
        print(f"| {name} | {index_s} | {size} | {ratio} | {statistics.median(q['p50'] for q in qs.values()):.2f} "
              f"| {max(q['p99'] for q in qs.values()):.2f} | {100 * tp / max(want, 1):.1f} % "
              f"| {100 * tp / max(got, 1):.1f} % | {full} of {len(qs)} |")
    print(f"\nPer query: matching messages by the ground truth; each engine's hits, recall / precision, "
          f"p50 / p99 in ms.\n")
    names = list(engines)
    print("| Query | Truth | " + " | ".join(f"{e} hits | {e} R / P | {e} p50 / p99" for e in names) + " |")
    print("|---|---:|" + "---:|---:|---:|" * len(names))
    for q, query in enumerate(queries):
        want = set(truth["queries"][q]["matches"])
        cells = []
        for e in names:
            r = engines[e]["queries"][q]
            recall, precision = scores(r["found"], want)
            mark = " (cut short)" if r.get("timed_out") else ""
            cells.append(f"{len(r['found']):,} | {100 * recall:.0f} / {100 * precision:.0f} | "
                         f"{r['p50']:.1f} / {r['p99']:.1f}{mark}")
        print(f"| `{query}` | {len(want):,} | " + " | ".join(cells) + " |")


def main():
    work, bench, queries_file, runs = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    boxes = sys.argv[5:]
    with open(queries_file, encoding="utf-8") as f:
        queries = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    for box in boxes:
        with open(f"{work}/u{box}.truth.json") as f:
            truth = json.load(f)
        assert [t["query"] for t in truth["queries"]] == queries, "ground truth made for another query set"
        warm(f"{work}/u{box}/in")
        engines = {"Kovax": kovax(work, bench, queries_file, runs, box, queries)}
        print(f"{box}: Kovax done", file=sys.stderr)
        engines["notmuch"] = notmuch(work, runs, box, queries)
        print(f"{box}: notmuch done", file=sys.stderr)
        # A scan of every file takes seconds on the big box: fewer rounds there.
        engines["grep -rl"] = grep(work, 1 if truth["messages"] > 50000 else max(1, min(runs, 3)), box, queries)
        print(f"{box}: grep done", file=sys.stderr)
        k = engines["Kovax"]
        report(box, truth, queries, engines)
        parts = ", ".join(f"{name} {size / 1e6:.1f} MB" for name, size in sorted(k["tables"].items()))
        print(f"\nKovax: peak RSS while indexing {k['rss_kb'] / 1024:.0f} MB; whole index database "
              f"{k['db'] / 1e6:.1f} MB (message rows and full-text tables), of it the full-text tables "
              f"{k['index'] / 1e6:.1f} MB ({parts or 'none found'}). Index time is the whole index built from "
              f"nothing; notmuch's is notmuch new into an empty database.")


if __name__ == "__main__":
    main()

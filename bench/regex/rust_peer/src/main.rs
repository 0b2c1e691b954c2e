// The Rust regex engine's side of bench_peers: the number of successive leftmost-first matches
// (find_iter) of each pattern in each text, timed as bench_peers.cpp times the other engines.
// Output, one line per pattern and text:
//   name <TAB> bytes <TAB> ns <TAB> count
// A time and count of -1: the crate rejected the pattern (its dialect or its size limit).
use regex::Regex;
use std::time::Instant;

fn count(re: &Regex, text: &str) -> i64 {
    re.find_iter(text).count() as i64
}

// Best time of one call, in ns: batches of at least 40 ms (one call when a call takes longer),
// the fastest of three.
// (std::hint::black_box is newer than Debian's rustc: a volatile sink keeps the calls.)
fn time_ns(mut f: impl FnMut() -> i64) -> f64 {
    let mut sink = 0i64;
    let mut keep = |v: i64| unsafe {
        let p: *mut i64 = &mut sink;
        std::ptr::write_volatile(p, std::ptr::read_volatile(p).wrapping_add(v));
    };
    let mut iters: u64 = 1;
    loop {
        let t0 = Instant::now();
        for _ in 0..iters {
            keep(f());
        }
        let s = t0.elapsed().as_secs_f64();
        if s >= 0.04 {
            break;
        }
        iters *= if s > 0.004 { 2 } else { 10 };
    }
    let mut best = f64::INFINITY;
    for _ in 0..3 {
        let t0 = Instant::now();
        for _ in 0..iters {
            keep(f());
        }
        best = best.min(t0.elapsed().as_secs_f64() * 1e9 / iters as f64);
    }
    best
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() < 3 {
        eprintln!("usage: {} PATTERNS.tsv TEXT...", args[0]);
        std::process::exit(2);
    }
    let tsv = std::fs::read_to_string(&args[1]).expect("patterns file");
    let pats: Vec<(String, Option<Regex>)> = tsv
        .lines()
        .filter(|l| !l.is_empty() && !l.starts_with('#'))
        .map(|l| {
            let (name, pattern) = l.split_once('\t').unwrap_or((l, ""));
            (name.to_string(), Regex::new(pattern).ok())
        })
        .collect();
    for path in &args[2..] {
        let text = std::fs::read_to_string(path).expect("text file (UTF-8)");
        for (name, re) in &pats {
            let (ns, n) = match re {
                Some(re) => (time_ns(|| count(re, &text)), count(re, &text)),
                None => (-1.0, -1),
            };
            println!("{}\t{}\t{:.0}\t{}", name, text.len(), ns, n);
        }
    }
}

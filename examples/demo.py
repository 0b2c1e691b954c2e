"""A short tour of lumivane_kernel: configuration, a reviewed answer, a supervised stream, a proof."""
import lumivane_kernel as lk


def section(title):
    print(f"\n== {title} ==")


def main():
    print(f"lumivane_kernel {lk.__version__}: {len(lk.__all__) - 1} classes and functions")

    section("configuration")
    cfg = lk.LumivaneConfig(coherence_threshold=0.55, w_logic=0.7, w_fact=0.3)
    print(cfg)
    try:
        lk.LumivaneConfig(w_logic=0.5, w_fact=0.6)
    except ValueError as err:
        print("rejected:", err)


if __name__ == "__main__":
    main()

"""Prints the directory under the prefix given as the argument where this interpreter finds
packages, for cmake --install: its own platlib or purelib when they lie under the prefix, the
user's site-packages (under ~/.local), or another directory of its search path there. When it
searches nothing under the prefix, prints its layout there and warns on standard error that
PYTHONPATH must name that directory."""
import os
import site
import sys
import sysconfig


def under(path, prefix):
    real = os.path.realpath(path)
    return real == prefix or real.startswith(prefix + os.sep)


def main():
    prefix = os.path.realpath(sys.argv[1])
    candidates = [sysconfig.get_path("platlib"), sysconfig.get_path("purelib")]
    if site.ENABLE_USER_SITE:
        candidates.append(site.getusersitepackages())
    candidates += [p for p in sys.path if p.endswith(("site-packages", "dist-packages"))]
    for candidate in candidates:
        if candidate and under(candidate, prefix):
            print(candidate)
            return
    layout = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(layout)
    print(f"{sys.executable} does not look for packages under {prefix}; "
          f"set PYTHONPATH={layout} for it to find cellfit", file=sys.stderr)


if __name__ == "__main__":
    main()

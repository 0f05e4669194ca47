#!/usr/bin/env python3
"""Opens every report (*.html) of a folder in Debian's Chromium, headless,
through chromedriver, and checks what a field engineer relies on: the page
makes no network request and logs no console error; the verdict, the
findings and every plot are there and laid out (sizes, not just elements);
the verdict's link to the first finding lands on its row. A screenshot of
each report is saved in the screenshots folder, as the run's artifact.

    report_browser_test.py REPORTS SCREENSHOTS

Exits with 77 (skipped), and says so, only when Chromium is not installed;
with Chromium there, a missing chromedriver or selenium fails. scripts/setup
installs all three.
"""
import glob
import json
import os
import shutil
import sys

SKIP = 77
PLOTS = ["plot-latency", "plot-requests", "plot-bytes", "plot-tags", "plot-accesses", "plot-boot"]


def skip(why):
    print(f"SKIPPED: {why}; scripts/setup installs chromium, chromium-driver and python3-selenium")
    sys.exit(SKIP)


def fail(why):
    print(f"FAIL: {why}; scripts/setup installs it")
    sys.exit(1)


def browser():
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if chromium is None:
        skip("chromium is not installed")
    # With the browser there, a missing driver is a failure, not a skip.
    if driver_path is None:
        fail("chromium is installed but chromedriver is not (Debian: chromium-driver)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        fail(f"chromium is installed but selenium is not importable by {sys.executable} "
             "(Debian: python3-selenium)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1100,1600", "--disable-extensions", "--no-first-run"]:
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(driver_path), options=options)


def requests_made(driver, own_url):
    """Every request the page made, from the DevTools log, but its own."""
    made = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.requestWillBeSent":
            continue
        url = message["params"]["request"]["url"]
        if url != own_url and not url.startswith("data:") and url != "about:blank":
            made.append(url)
    return made


def check(driver, path, shots):
    failures = []
    url = "file://" + os.path.abspath(path)
    driver.get(url)
    name = os.path.splitext(os.path.basename(path))[0]

    made = requests_made(driver, url)
    if made:
        failures.append(f"network requests: {made}")
    resources = driver.execute_script("return performance.getEntriesByType('resource').length")
    if resources:
        failures.append(f"{resources} resources loaded")
    errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    if errors:
        failures.append(f"console errors: {errors}")

    def laid_out(selector):
        return driver.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "if (!e) return null; const r = e.getBoundingClientRect();"
            "return [r.width, r.height];", selector)

    for selector in ["#verdict", "#top-findings", "#findings"] + [f"#{p} svg" for p in PLOTS]:
        size = laid_out(selector)
        if size is None:
            failures.append(f"{selector} is missing")
        elif size[0] < 50 or size[1] < 10:
            failures.append(f"{selector} is not laid out: {size[0]} x {size[1]}")
    rows = driver.execute_script("return document.querySelectorAll('tr[id^=\"f-\"]').length")
    if rows == 0:
        failures.append("no finding's row")
    for plot in PLOTS:
        drawn = driver.execute_script(
            "return document.querySelectorAll('#' + arguments[0] + ' svg line').length", plot)
        if drawn < 4:
            failures.append(f"{plot} has no axes")

    driver.save_screenshot(os.path.join(shots, name + ".png"))

    # The verdict's link, and the first finding's in the list on top, land
    # on their rows.
    for what, selector in [("the verdict", "#verdict a"), ("the first finding", "#top-findings a")]:
        link = driver.execute_script(
            "const a = document.querySelector(arguments[0]);"
            "return a ? a.getAttribute('href') : null", selector)
        if link is None:
            if what == "the verdict":
                failures.append("the verdict has no link to the first finding")
            continue
        driver.execute_script("window.scrollTo(0, 0); document.querySelector(arguments[0]).click()",
                              selector)
        landed = driver.execute_script(
            "const t = document.querySelector(':target'); if (!t) return null;"
            "const r = t.getBoundingClientRect();"
            "return [t.id, r.top, r.height, window.innerHeight]")
        if landed is None or "#" + landed[0] != link:
            failures.append(f"{what}'s link {link} lands on {landed and landed[0]}")
        elif not (-2 <= landed[1] < landed[3] and landed[2] > 0):  # sub-pixel scrolling
            failures.append(f"{what}'s row {link} is not in view after the link: top {landed[1]}")
    return failures


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    reports = sorted(glob.glob(os.path.join(sys.argv[1], "*.html")))
    shots = sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    if not reports:
        print(f"no reports in {sys.argv[1]}")
        return 1
    driver = browser()
    failed = False
    try:
        for path in reports:
            failures = check(driver, path, shots)
            name = os.path.basename(path)
            if failures:
                failed = True
                for f in failures:
                    print(f"FAIL {name}: {f}")
            else:
                print(f"ok   {name}: screenshot {os.path.join(shots, name[:-5] + '.png')}")
    finally:
        driver.quit()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

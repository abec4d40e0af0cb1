#!/usr/bin/python3
"""The home page in a real browser: headless Chromium driven by Selenium,
run by the LAN tests inside the controller's network namespace against a
service on its loopback. Each stage prints one JSON line of what it saw;
the test holds the lines against the LAN. Screenshots go to --shots.

  browser_check.py --url URL --stage STAGE[,STAGE...] [--shots DIR] [--device ID]
                   [--key KEY] [--password TEXT] [--openapi FILE]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.request


def emit(stage, **fields):
    print(json.dumps({"stage": stage, **fields}), flush=True)


def get_json(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1100,900"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait(check, limit=10.0, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = check()
        except Exception:  # the page is still building what is looked for
            value = None
        if value:
            return value
        time.sleep(step)
    return None


def shot(driver, shots, name):
    if shots:
        os.makedirs(shots, exist_ok=True)
        driver.save_screenshot(os.path.join(shots, f"{name}.png"))


def texts(driver, selector, attribute=None):
    """What the elements say; read again when the live page redrew them meanwhile."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    for _ in range(20):
        try:
            found = driver.find_elements(By.CSS_SELECTOR, selector)
            return [e.get_attribute(attribute) if attribute else e.text for e in found]
        except StaleElementReferenceException:
            time.sleep(0.05)
    return []


def stage_list(driver, args):
    from selenium.webdriver.common.by import By
    _, devices = get_json(args.url + "api/devices")
    ids = sorted(d["id"] for d in devices["devices"])
    start = time.monotonic()
    driver.get(args.url + "#/")
    ready = wait(lambda: driver.find_elements(By.CSS_SELECTOR, "#flows .flow"))
    emit("home", ready=bool(ready), ms=round((time.monotonic() - start) * 1000),
         flows=texts(driver, "#flows .flow"), link=texts(driver, "#link"))
    wait(lambda: "live" in driver.find_element(By.ID, "link").text, 3)
    shot(driver, args.shots, "home")
    driver.get(args.url + "#/devices")
    wait(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#device-rows tr")) >= len(ids))
    shown = sorted(texts(driver, "#device-rows tr", "data-id"))
    shot(driver, args.shots, "devices")
    emit("list", expected=ids, shown=shown, ages=texts(driver, "#device-rows td.age"))
    for page in ("events", "service"):
        driver.get(args.url + f"#/{page}")
        wait(lambda: driver.find_elements(By.CSS_SELECTOR, "#event-list li, #service table"), 5)
        shot(driver, args.shots, page)


def value_of(driver, key):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.CSS_SELECTOR, f'#property-rows tr[data-key="{key}"] td.value').text


def stage_live(driver, args):
    driver.get(args.url + f"#/device/{args.device}")
    first = wait(lambda: value_of(driver, args.key))
    driver.execute_script("window.__same_page = true;")
    changed = wait(lambda: (v := value_of(driver, args.key)) != first and v, 15)
    same = driver.execute_script("return window.__same_page === true;")
    shot(driver, args.shots, "device")
    emit("live", first=first, changed=changed, same_page=bool(same))


def set_number(driver, key, value):
    from selenium.webdriver.common.by import By
    row = driver.find_element(By.CSS_SELECTOR, f'#property-rows tr[data-key="{key}"]')
    field = row.find_element(By.CSS_SELECTOR, ".control input")
    driver.execute_script("arguments[0].value = arguments[1];", field, str(value))
    row.find_element(By.CSS_SELECTOR, ".control button").click()
    return row


def outcome_after(driver, key, words):
    from selenium.webdriver.common.by import By
    def check():
        text = driver.find_element(By.CSS_SELECTOR, f'#property-rows tr[data-key="{key}"] .outcome').text
        return text if any(text.startswith(w) for w in words) else None
    return wait(check, 15)


def stage_refuse(driver, args):
    driver.get(args.url + f"#/device/{args.device}")
    wait(lambda: value_of(driver, args.key))
    set_number(driver, args.key, args.refused_value)
    emit("refuse", outcome=outcome_after(driver, args.key, ("refused",)))


def stage_write(driver, args):
    driver.get(args.url + f"#/device/{args.device}")
    wait(lambda: value_of(driver, args.key))
    set_number(driver, args.key, args.value)
    outcome = outcome_after(driver, args.key, ("confirmed", "refused"))
    shown = wait(lambda: (v := value_of(driver, args.key)) and v.split(" ")[0] == str(args.value) and v, 5)
    emit("write", outcome=outcome, shown=shown)


def stage_energy(driver, args):
    from selenium.webdriver.common.by import By
    status, energy = get_json(args.url + "api/energy?since=-30d&every=1d")
    driver.get(args.url + "#/energy")
    note = wait(lambda: driver.find_element(By.ID, "history-off").text, 5) if status != 200 else None
    totals = {}
    if status == 200:
        wait(lambda: driver.find_elements(By.CSS_SELECTOR, "#energy-totals td[data-flow]"), 5)
        for cell in driver.find_elements(By.CSS_SELECTOR, "#energy-totals td[data-flow]"):
            totals[cell.get_attribute("data-flow")] = cell.text
    expected = {}
    if status == 200:
        for flow in energy["flows"]:
            total = sum(row.get(flow) or 0 for row in energy["rows"])
            expected[flow] = f"{round(total * 1000) / 1000:.3f} kWh"
    shot(driver, args.shots, "energy")
    emit("energy", status=status, note=note, totals=totals, expected=expected)


def stage_login(driver, args):
    from selenium.webdriver.common.by import By
    status, _ = get_json(args.url + "api/devices")
    driver.get(args.url)
    form = wait(lambda: driver.find_elements(By.CSS_SELECTOR, "form.login input[type=password]"))
    shot(driver, args.shots, "login")
    field = driver.find_element(By.CSS_SELECTOR, "form.login input[type=password]")
    field.send_keys("not the password")
    driver.find_element(By.CSS_SELECTOR, "form.login button").click()
    wrong = wait(lambda: driver.find_element(By.CSS_SELECTOR, "form.login .error").text, 5)
    field.clear()
    field.send_keys(args.password)
    driver.find_element(By.CSS_SELECTOR, "form.login button").click()
    inside = wait(lambda: driver.find_elements(By.CSS_SELECTOR, "#flows .flow"), 10)
    cookie = driver.get_cookie("tavrisk_session") or {}
    emit("login", api_without=status, form=bool(form), wrong=wrong, inside=bool(inside),
         http_only=cookie.get("httpOnly"), same_site=cookie.get("sameSite"))


def json_schema(node):
    """OpenAPI 3.0's schema objects as JSON Schema: nullable becomes a null type."""
    if isinstance(node, list):
        return [json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: json_schema(v) for k, v in node.items() if k != "nullable"}
    if node.get("nullable"):
        if "type" in out:
            out["type"] = [out["type"], "null"]
        elif "$ref" in out or "allOf" in out or "oneOf" in out:
            out = {"anyOf": [out, {"type": "null"}]}
    return out


def stage_openapi(args):
    """Every response of the API the page uses, held against its OpenAPI document."""
    import jsonschema
    import yaml

    with open(args.openapi, encoding="utf-8") as file:
        document = json_schema(yaml.safe_load(file))
    _, devices = get_json(args.url + "api/devices")
    device = args.device or devices["devices"][0]["id"]
    asked = [
        ("/api/session", "api/session"),
        ("/api/devices", "api/devices"),
        ("/api/devices/{id}", f"api/devices/{device}"),
        ("/api/devices/{id}/properties/{key}", f"api/devices/{device}/properties/{args.key}"),
        ("/api/devices/{id}", "api/devices/no-such-device"),
        ("/api/events", "api/events"),
        ("/api/service", "api/service"),
        ("/api/history", f"api/history?device={device}&property={args.key}&since=-1h"),
        ("/api/energy", "api/energy?since=-7d"),
    ]
    failures = []
    for path, url in asked:
        status, body = get_json(args.url + url)
        responses = document["paths"][path]["get"]["responses"]
        declared = responses.get(str(status))
        if declared is None:
            failures.append(f"{url}: status {status} is not documented")
            continue
        if "$ref" in declared:
            declared = document["components"]["responses"][declared["$ref"].rsplit("/", 1)[1]]
        schema = declared["content"]["application/json"]["schema"]
        schema = {**schema, "components": document["components"]}
        try:
            jsonschema.validate(body, schema, resolver=jsonschema.RefResolver("", schema))
        except jsonschema.ValidationError as error:
            failures.append(f"{url}: {error.message} at {list(error.absolute_path)}")
    emit("openapi", checked=len(asked), failures=failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--shots")
    parser.add_argument("--device")
    parser.add_argument("--key")
    parser.add_argument("--value")
    parser.add_argument("--refused-value")
    parser.add_argument("--password")
    parser.add_argument("--openapi")
    args = parser.parse_args()
    stages = args.stage.split(",")
    if stages == ["openapi"]:
        stage_openapi(args)
        return 0
    profile = tempfile.mkdtemp(prefix="tavrisk-chromium-")
    os.environ["HOME"] = profile
    driver = browser(profile)
    try:
        driver.set_page_load_timeout(20)
        for name in stages:
            {"list": stage_list, "live": stage_live, "refuse": stage_refuse, "write": stage_write,
             "energy": stage_energy, "login": stage_login}[name](driver, args)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

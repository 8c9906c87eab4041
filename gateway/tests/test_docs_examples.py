"""The README's examples of `orvane --server` name the cards and ports of
the gateway's example configuration, so that they work as written against
it."""
import pathlib
import re
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = tomllib.loads((ROOT / "gateway" / "orvaned.example.toml").read_text())


def shell_blocks(text):
    return re.findall(r"```sh\n(.*?)```", text, re.S)


def test_the_server_examples_name_the_examples_cards_and_ports():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("### Through the gateway: `--server`"):]
    section = section[:section.index("\n### ", 1)]
    cards = set(EXAMPLE["cards"])
    named = re.findall(r"^orvane (?:set|clear|toggle|pulse) ([A-Za-z_.][\w.-]*)", "\n".join(shell_blocks(section)),
                       re.M)
    named += re.findall(r"/api/v1/cards/([a-z][\w.-]*)/", section) + re.findall(r"on card (\w+)", section)
    assert named, "the section's examples were not found"
    assert set(named) <= cards, f"cards not in the example configuration: {set(named) - cards}"
    ports = set(EXAMPLE["ports"])
    assert set(re.findall(r"port (\w+) is latched", section)) <= ports


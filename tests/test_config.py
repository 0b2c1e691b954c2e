"""LumivaneConfig: construction, validation, JSON loading and repr."""
import json
import math

import pytest

from lumivane_kernel import LumivaneConfig
from helpers import raises_while_processing

FIELDS = ["coherence_threshold", "hard_limit", "soft_limit", "w_logic", "w_fact", "window_size",
          "window_threshold", "trend_window", "trend_threshold", "history_window", "deadline_ms",
          "logit_entropy_limit"]
DEFAULTS = [0.6, 0.5, 0.7, 0.6, 0.4, 10, 0.55, 5, 0.15, 5, 50, 1.2]


def test_repr_shows_threshold_hard_limit_and_deadline():
    assert repr(LumivaneConfig()) == "LumivaneConfig(threshold=0.6, hard_limit=0.5, deadline_ms=50)"
    assert repr(LumivaneConfig(coherence_threshold=1)) == "LumivaneConfig(threshold=1, hard_limit=0.5, deadline_ms=50)"
    assert repr(LumivaneConfig(0.25, 0.0, deadline_ms=7)) == "LumivaneConfig(threshold=0.25, hard_limit=0, deadline_ms=7)"


@pytest.mark.parametrize("kwargs, message", [
    (dict(w_logic=0.5, w_fact=0.6), "config error: w_logic + w_fact must equal 1.0, got 0.5 + 0.6 = 1.1"),
    (dict(coherence_threshold=1.5, window_size=0), "config error: coherence_threshold must be in [0, 1], got 1.5"),
    (dict(coherence_threshold=-0.0001), "config error: coherence_threshold must be in [0, 1], got -0.0001"),
    (dict(hard_limit=float("nan")), "config error: hard_limit must be in [0, 1], got NaN"),
    (dict(window_size=0), "config error: window_size must be >= 1, got 0"),
    (dict(trend_window=1), "config error: trend_window must be >= 2, got 1"),
    (dict(trend_threshold=-1), "config error: trend_threshold must be > 0, got -1"),
    (dict(deadline_ms=0), "config error: deadline_ms must be > 0"),
])
def test_validation_failures(kwargs, message):
    with pytest.raises(ValueError) as exc:
        LumivaneConfig(**kwargs)
    assert str(exc.value) == message


@pytest.mark.parametrize("kwargs", [
    dict(w_logic=float("nan")),
    dict(trend_threshold=float("nan")),
    dict(soft_limit=-3.0, window_threshold=7.0, history_window=0, logit_entropy_limit=float("inf")),
    dict(w_logic=0.3, w_fact=0.7),
    dict(window_size=2**64 - 1, deadline_ms=True),
])
def test_accepted_values(kwargs):
    LumivaneConfig(**kwargs)


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 3


def test_conversions_through_dunder_methods():
    assert "threshold=0.25" in repr(LumivaneConfig(coherence_threshold=Floaty()))
    LumivaneConfig(trend_window=Indexy())


@pytest.mark.parametrize("kwargs, exc_type, message, param", [
    (dict(window_size=-1), OverflowError, "can't convert negative int to unsigned", "window_size"),
    (dict(window_size=2**64), OverflowError, "int too big to convert", "window_size"),
    (dict(window_size=2.5), TypeError, "'float' object cannot be interpreted as an integer", "window_size"),
    (dict(coherence_threshold=None), TypeError, "must be real number, not NoneType", "coherence_threshold"),
    (dict(hard_limit="0.5"), TypeError, "must be real number, not str", "hard_limit"),
    (dict(soft_limit=10**400), OverflowError, "int too large to convert to float", "soft_limit"),
])
def test_conversion_failures_keep_type_and_get_a_note(kwargs, exc_type, message, param):
    with raises_while_processing(exc_type, param, message):
        LumivaneConfig(**kwargs)


def test_first_conversion_failure_wins():
    with pytest.raises(TypeError) as exc:
        LumivaneConfig(hard_limit="x", coherence_threshold="y")
    assert exc.value.__notes__ == ["while processing 'coherence_threshold'"]


@pytest.mark.parametrize("args, kwargs, message", [
    (tuple(range(13)), {}, "LumivaneConfig.__new__() takes from 0 to 12 positional arguments but 13 were given"),
    ((), dict(threshold=0.5), "LumivaneConfig.__new__() got an unexpected keyword argument 'threshold'"),
    ((0.5,), dict(coherence_threshold=0.5), "LumivaneConfig.__new__() got multiple values for argument 'coherence_threshold'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        LumivaneConfig(*args, **kwargs)
    assert str(exc.value) == message


def full_object(**overrides):
    obj = dict(zip(FIELDS, DEFAULTS))
    obj.update(overrides)
    return obj


def test_from_json_object_and_array():
    cfg = LumivaneConfig.from_json(json.dumps(full_object(coherence_threshold=1, extra={"a": [1, None]})))
    assert repr(cfg) == "LumivaneConfig(threshold=1, hard_limit=0.5, deadline_ms=50)"
    cfg = LumivaneConfig.from_json(json.dumps(DEFAULTS[:10] + [9, 1.2]) + " \n\t")
    assert repr(cfg) == "LumivaneConfig(threshold=0.6, hard_limit=0.5, deadline_ms=9)"


def without(key):
    obj = full_object()
    del obj[key]
    return json.dumps(obj)


@pytest.mark.parametrize("text, fragment", [
    (without("deadline_ms"), "missing field `deadline_ms`"),
    (without("coherence_threshold"), "missing field `coherence_threshold`"),
    ('{"hard_limit": 0.5, "hard_limit": 0.5}', "duplicate field `hard_limit`"),
    (json.dumps(DEFAULTS[:11]), "invalid length 11, expected struct LumivaneConfig with 12 elements"),
    (json.dumps(DEFAULTS + [1]), "trailing characters"),
    (json.dumps(full_object()) + " {}", "trailing characters"),
    (json.dumps(full_object(window_size=10.0)), "invalid type"),
    (json.dumps(full_object(window_size=-1)), "invalid value"),
    (json.dumps(full_object(window_size=2**64)), "invalid type"),
    (json.dumps(full_object(hard_limit="0.5")), "invalid type"),
    (json.dumps(full_object(hard_limit=None)), "invalid type"),
    (json.dumps(full_object(hard_limit=[0.5])), "invalid type"),
    ("42", "expected struct LumivaneConfig"),
    ("", "JSON parse error"),
    ("  ", "JSON parse error"),
    ("{", "JSON parse error"),
    (json.dumps(DEFAULTS)[:-1] + ",]", "JSON parse error"),
    (json.dumps(full_object(window_size=0)), "window_size must be >= 1, got 0"),
])
def test_from_json_failures(text, fragment):
    with pytest.raises(ValueError) as exc:
        LumivaneConfig.from_json(text)
    assert str(exc.value).startswith("config error: ")
    assert fragment in str(exc.value)
    if "window_size must be" not in fragment:
        assert str(exc.value).startswith("config error: JSON parse error: ")
        assert " at line " in str(exc.value)


@pytest.mark.parametrize("text, fragment", [
    ("\u00a0{}", "last read: '\u00a0' at line 1 column 1"),
    ("é", "last read: 'é' at line 1 column 1"),
    ("\u2028", "last read: '\u2028' at line 1 column 1"),
    ("\U0001F600", "last read: '\U0001F600' at line 1 column 1"),
    ('{"coherence_threshold": é}', "é' at line 1 column 25"),
    ('{"coherence_threshold": "a\\u0000b"}', 'invalid type: string "a\0b", expected f64 at line 1 column 34'),
    # U+FEFF is not whitespace, at the start as anywhere else.
    ("\ufeff" + json.dumps(DEFAULTS), "last read: '\ufeff' at line 1 column 1"),
    (" \ufeff" + json.dumps(DEFAULTS), "last read: ' \ufeff' at line 1 column 2"),
    (json.dumps(DEFAULTS).replace("0.6", "1e999", 1), "number overflow parsing '1e999' at line 1 column 6"),
])
def test_from_json_messages_survive_any_input(text, fragment):
    with pytest.raises(ValueError) as exc:
        LumivaneConfig.from_json(text)
    message = str(exc.value)
    assert message.startswith("config error: JSON parse error: ")
    assert message.endswith(fragment)
    assert "json.exception" not in message and "\ufffd" not in message


def test_from_json_accepts_integer_for_a_float_field():
    LumivaneConfig.from_json(json.dumps(full_object(coherence_threshold=1, hard_limit=0)))


def test_from_json_argument_errors():
    with pytest.raises(TypeError) as exc:
        LumivaneConfig.from_json(b"{}")
    assert str(exc.value) == "'bytes' object is not an instance of 'str'"
    assert exc.value.__notes__ == ["while processing 'json'"]
    with pytest.raises(UnicodeEncodeError) as exc:
        LumivaneConfig.from_json("\ud800")
    assert exc.value.__notes__ == ["while processing 'json'"]
    with pytest.raises(TypeError, match=r"^LumivaneConfig.from_json\(\) missing 1 required positional argument: 'json'$"):
        LumivaneConfig.from_json()
    assert isinstance(LumivaneConfig.from_json(json=json.dumps(DEFAULTS)), LumivaneConfig)

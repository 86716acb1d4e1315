"""tokenize as Python sees it: the worked examples, argument handling, and a
comparison with a reference written with Python's own re and str methods."""
import random
import re

import pytest

import plugins.rag.docmill as docmill


@pytest.mark.parametrize("text, expected", [
    (None, set()),
    ("", set()),
    ("  \t\u3000\n", set()),
    ("AI", {"ai"}),
    ("5G", {"5g"}),
    ("2024", set()),
    ("2024년", {"2024년"}),
    ("책 ㅋㅋㅋ 음음 좋아요 할까요 ---", set()),
    ("서울에서", {"서울"}),
    ("곰이", {"곰"}),
    ("사람이라도", {"사람이"}),
    ("책으로", {"책으"}),
    ("서울 서울", {"서울"}),
])
def test_worked_examples(text, expected):
    assert set(docmill.tokenize(text)) == expected


@pytest.mark.parametrize("text, expected", [
    ("테슬라 전기차", {"테슬라", "전기차", "테슬라 전기차", "테슬라전기차"}),
    ("서울에서 맛집", {"서울", "맛집"}),
    ("서울 서울", {"서울", "서울 서울", "서울서울"}),
    ("인공지능", {"인공지능"}),
])
def test_phrases(text, expected):
    assert set(docmill.tokenize(text, include_ngrams=True)) == expected


def test_distinct_tokens_in_first_seen_order_and_user_id_ignored():
    text = "부산 서울 부산 Seoul seoul"
    assert docmill.tokenize(text) == ["부산", "서울", "seoul"]
    assert docmill.tokenize(text, user_id="u1") == docmill.tokenize(text, "other", False)


def test_include_ngrams_is_read_for_truth():
    assert len(docmill.tokenize("테슬라 전기차", include_ngrams=1)) == 4
    assert len(docmill.tokenize("테슬라 전기차", include_ngrams=[])) == 2


@pytest.mark.parametrize("bad", [b"bytes", 42, ["서울"]])
def test_non_text_is_a_type_error(bad):
    with pytest.raises(TypeError):
        docmill.tokenize(bad)


def test_falsy_non_text_gives_no_tokens():
    assert docmill.tokenize(0) == []
    assert docmill.tokenize([]) == []


def test_very_long_text():
    text = ("데이터를 분석으로 Model 2024년 " * 50000) + "끝말"
    assert docmill.tokenize(text) == ["데이터", "분석", "model", "2024년", "끝말"]


# ---- reference ---------------------------------------------------------------

PARTICLES = [
    "은", "는", "이", "가", "을", "를", "의", "에", "에게", "께", "에서", "으로", "로", "과", "와", "보다", "처럼",
    "만큼", "같이", "고", "며", "면서", "면", "거나", "든지", "라도", "나", "나마", "야", "여", "여야", "이라는",
    "라는", "이란", "란", "으로부터", "로부터", "에게서", "한테서", "으로써", "로써", "으로서", "로서", "이랑", "랑",
    "하고", "께서", "한테", "부터", "까지", "마다", "마저", "조차", "뿐", "밖에", "만", "도", "이나", "이나마", "이라도",
]
STOP_WORDS = set("""
뭔가요 무엇인가요 어떤가요 맞나요 그런가요 어떻게 어디서 언제 누가 왜 뭐 무엇 어떤 맞는지 그런지 어디 누구 뭔지 무엇인지 어떤지
맞는가 그런가 알려줘 알려주세요 추천해줘 추천해주세요 설명해줘 설명해주세요 예시를 예시를들어 예시를들어줘 예시를들어주세요 예시
예를들어 예를들어줘 예를들어주세요 말해줘 말해주세요 답변해줘 답변해주세요 도와줘 도와주세요 지원해줘 지원해주세요 가이드해줘
가이드해주세요 대한 관한 있는 없는 되는 안되는 하는 안하는 같은 다른 그리고 또한 그런데 하지만 그러나 따라서 그래서 즉 또는 이런
저런 그런 이렇게 저렇게 그렇게 여기서 저기서 거기서 이것 저것 그것 이거 저거 그거 여기 저기 거기 있다 없다 되다 안되다 하다 안하다
같다 다르다 크다 작다 좋다 나쁘다 많다 적다 높다 낮다 빠르다 느리다 쉽다 어렵다 그냥 좀 조금 많이 정말 진짜 참 매우 너무 아주
완전히 전혀 별로 거의 대부분 일부 전부 모든 모두 각각 하나씩 것 거 게 건 걸 곳 데 때 수 중 점 면 번 년 월 일 시 분 초 개 명 원
만 억 천 백 십 아 어 오 우 예 네 아니 그래 음 흠 어머 아이고 와 어라 아하 오호 헉 어이 아니야 참나 and or but the of to in on at
for is are was were be been have has had do does did will would can could this that these those a an as if so no not all any
get go come see know say tell give take make use work what where when why how who which there here now then yes ok okay well
good bad new old big small long short""".split())
PROTECTED = set("""
말 고양이 강아지 토끼 햄스터 거북이 금붕어 앵무새 기린 코끼리 사자 호랑이 곰 늑대 여우 다람쥐 청설모 원숭이 침팬지 고릴라 판다
캥거루 코알라 펭귄 돌고래 테슬라 애플 구글 아마존 마이크로소프트 메타 넷플릭스 삼성 엘지 네이버 카카오 배민 쿠팡 토스 우버
에어비앤비 스포티파이 디즈니 나이키 아디다스 맥도날드 스타벅스 코카콜라 bmw 벤츠 아우디 현대 기아 도요타 혼다 폭스바겐 페라리
람보르기니 롤스로이스 엔비디아 ai 인공지능 머신러닝 딥러닝 블록체인 비트코인 이더리움 nft 메타버스 vr ar iot 5g 클라우드
빅데이터 자율주행 전기차 일론 머스크 일론머스크 젠슨 젠슨황 팀쿡 빌게이츠 게이츠 저커버그 마크저커버그 베이조스 제프베이조스
이재용 정의선""".split())
PATTERNS = [re.compile(p) for p in (
    r"^\d+$", r"^[a-zA-Z]{1,2}$", r"^[가-힣]{1}$", r"^[ㄱ-ㅎㅏ-ㅣ]+$",
    r"^[~!@#$%^&*()_+\-=\[\]{};\':" + '"' + r"\\|,.<>\/?]+$", r"^(아+|어+|우+|음+|흠+)$", r"^.*(요|까요|나요|죠|지요)$")]


def reference_tokenize(text, include_ngrams=False):
    if not text:
        return []
    norm = text.lower().strip()
    result = {}
    valid = []
    for word in re.findall(r"[\w-]+", norm):
        if word in PROTECTED:
            result[word] = None
            valid.append(word)
            continue
        if word in STOP_WORDS or any(p.match(word) for p in PATTERNS) or len(word) < 2:
            continue
        cleaned = word
        if not word.isnumeric():
            for particle in PARTICLES:
                if word.endswith(particle):
                    rest = word[:-len(particle)]
                    if rest and (rest in PROTECTED or len(rest) > 1):
                        cleaned = rest
                        break
        if cleaned and (cleaned in PROTECTED or len(cleaned) > 1) and cleaned not in STOP_WORDS:
            result[cleaned] = None
            valid.append(cleaned)
    if include_ngrams and len(valid) >= 2:
        for n in (2, 3):
            for i in range(len(valid) - n + 1):
                spaced, joined = " ".join(valid[i:i + n]), "".join(valid[i:i + n])
                if spaced in norm or joined in norm:
                    result[spaced] = None
                    result[joined] = None
    return list(result)


VOCAB = ["데이터", "분석", "서울", "곰", "고양이", "사람", "책", "정책", "테슬라", "전기차", "AI", "5G", "Model",
         "ÄPFEL", "Straße", "İstanbul", "ΣΟΦΟΣ", "ǅemal", "ﬁle", "x86-64", "e-mail", "snake_case", "그것", "것",
         "2024", "٣٤", "１２", "½½", "五十", "ㅋㅋ", "아아", "음", "좋아요", "할까요", "the", "and", "of", "is"]
SPICE = ["", "", "", "은", "이", "를", "에서", "으로", "이라도", "라도", "로부터", "도", "만"]
SEPARATORS = [" ", " ", " ", ", ", ". ", "\n", "\t", "\u3000", "\x1c", "\xa0", "\u2028", "-", "_", "!? ", "\u0301 ",
              "(", ")", "“", "·", "😀"]


def random_text(rng):
    parts = []
    for _ in range(rng.randint(0, 30)):
        word = rng.choice(VOCAB)
        if rng.random() < 0.2:
            word = word.upper() if rng.random() < 0.5 else word + rng.choice(VOCAB)
        parts.append(word + rng.choice(SPICE) + rng.choice(SEPARATORS))
    return "".join(parts)


def test_matches_python_reference_on_random_texts():
    rng = random.Random(20240611)
    for _ in range(3000):
        text = random_text(rng)
        for ngrams in (False, True):
            assert docmill.tokenize(text, include_ngrams=ngrams) == reference_tokenize(text, ngrams), repr(text)

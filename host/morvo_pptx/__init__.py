"""Stand-in for the platform's slide generator package."""


class AspectRatio:
    RATIO_16_9 = "16:9"
    RATIO_4_3 = "4:3"


class SlideContent:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class PPTXGenerator:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

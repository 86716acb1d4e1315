"""The filter's rules computed again with NumPy over the pixels Pillow decodes
(an independent reading of the same file), and the pictures the tests draw."""
import os

import numpy as np
from PIL import Image


def lively(width, height, alpha=None):
    """A gradient that passes every test."""
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), (x * 7 + y * 3) % 256], axis=2)
    if alpha is not None:
        rgb = np.concatenate([rgb, np.full((height, width, 1), alpha)], axis=2)
    return rgb.astype(np.uint8)


def tiled(values, width=100, height=100):
    """Equal shares of `values` (grey levels or colours), pixel after pixel."""
    values = np.asarray(values, dtype=np.uint8)
    index = np.arange(width * height) % len(values)
    return values[index].reshape((height, width) + values.shape[1:])



def reference_line(path):
    """The filter's rejection line for `path` (None when it passes), by the
    rules as written, over the array Pillow decodes."""
    name = os.path.basename(path)
    size = os.path.getsize(path)
    if size < 2 * 1024:
        return f"작은 이미지 제외: {name} ({size / 1024:.1f}KB)"
    with Image.open(path) as img:
        width, height = img.size
        if width < 100 or height < 100:
            return f"작은 해상도 제외: {name} ({width}x{height})"
        ratio = max(width, height) / min(width, height)
        if ratio > 20.0:
            return f"비정상 종횡비 제외: {name} ({width}x{height}, 비율:{ratio:.1f})"
        arr = np.array(img)
        mode = img.mode
    if arr.ndim == 2 or (arr.ndim == 3 and arr.shape[2] == 1) or mode in ("L", "1"):
        std = np.std(arr.astype(np.float64))
        if std < 20:
            return f"대비가 낮은 흑백 이미지 제외: {name} (표준편차: {std:.1f})"
        hist, _ = np.histogram(arr, bins=256, range=(0, 256))
        bins = int(np.count_nonzero(hist))
        if bins < 5:
            return f"단조로운 흑백 이미지 제외: {name} (사용된 픽셀 값: {bins}개)"
        return None
    for channel in range(3):
        std = np.std(arr[:, :, channel].astype(np.float64))
        if std < 10:
            return f"채널 {channel}의 대비가 낮은 컬러 이미지 제외: {name} (표준편차: {std:.1f})"
    quantized = arr // 16
    colours, counts = np.unique(quantized.reshape(-1, arr.shape[2]), axis=0, return_counts=True)
    if len(colours) < 8:
        return f"단조로운 컬러 이미지 제외: {name} (사용된 색상: {len(colours)}개)"
    share = counts.max() / counts.sum()
    if share > 0.98:
        return f"단일 색상 비율 높음 제외: {name} (비율: {share:.2f})"
    return None

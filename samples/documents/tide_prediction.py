"""Harmonic tide prediction for a coastal station.

The water level at a station is modelled as a mean sea level plus a sum of
tidal constituents, each a cosine with its own amplitude, speed and phase lag.
The principal lunar semidiurnal constituent M2 has a period of 12.42 hours and
the principal solar S2 one of exactly 12 hours; their beat gives spring and neap
tides about every 14.8 days.
"""
import math

# speed in degrees per hour, amplitude in metres, phase lag in degrees
CONSTITUENTS = {
    "M2": (28.9841042, 1.20, 110.0),
    "S2": (30.0000000, 0.45, 140.0),
    "K1": (15.0410686, 0.30, 200.0),
    "O1": (13.9430356, 0.22, 180.0),
}


def tide_height(hours, mean_sea_level=2.0):
    """Predicted water level in metres `hours` after the reference epoch."""
    level = mean_sea_level
    for speed, amplitude, phase in CONSTITUENTS.values():
        level += amplitude * math.cos(math.radians(speed * hours - phase))
    return level


def high_waters(start_hour, end_hour, step=0.1):
    """Times of local maxima of the predicted level between two hours."""
    times, t = [], start_hour + step
    while t < end_hour - step:
        if tide_height(t - step) < tide_height(t) >= tide_height(t + step):
            times.append(round(t, 1))
        t += step
    return times
